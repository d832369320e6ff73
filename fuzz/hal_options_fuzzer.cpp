// kestrel-hal's command line: any arguments through the parser, and each
// argument through every value conversion, with maxima at their edges.
//
// Input: the arguments after the program's name, each ended by a NUL byte
// (the last one need not be).
//
// Checked: a refusal says why on one line; what is accepted lies within the
// documented ranges; each conversion accepts exactly the texts its contract
// names and gives their value, and stores nothing when it refuses.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <limits>
#include <string>
#include <vector>

#include "fuzz/arguments.h"
#include "fuzz/check.h"
#include "hal/options.h"
#include "host/properties.h"

using namespace kestrel_hal;

namespace {

constexpr size_t kMaxArguments = 16;

// An empty text is refused, so whatever passes has at least one digit to convert. Signs, blanks
// and points fail too, which lets the callers hand the text on without checking for them again.
bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The value of a string of digits when it is at most `max`.
bool decimalAtMost(const std::string& digits, int64_t max, int64_t* value) {
  // A negative maximum admits no digits at all. It has to leave here, because the minus sign would
  // count as a character in the length comparison below: "-1" is longer than "5".
  if (max < 0) return false;
  // Compare as text, with leading zeros gone: no arithmetic that could wrap.
  size_t first = digits.find_first_not_of('0');
  // A text of nothing but zeros has no first significant digit, and substr(npos) would throw, so
  // "000" becomes "0" here. "007" becomes "7".
  const std::string significant = first == std::string::npos ? "0" : digits.substr(first);
  const std::string limit = std::to_string(max);
  // Without leading zeros the longer number is the larger, and numbers of equal length sort as
  // text just as they do by value. With a maximum of 99, "100" fails by length, while "98" passes
  // by order. What gets past this line is at most `max`, so strtoll cannot overflow.
  if (significant.size() != limit.size() ? significant.size() > limit.size() : significant > limit) return false;
  *value = strtoll(significant.c_str(), nullptr, 10);
  return true;
}

void checkCount(const std::string& text) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The maxima around kMax / 10 sit where multiplying by ten and adding a digit comes closest to
  // overflow. The two negative ones must refuse any text, even "0".
  for (int64_t max : {kMin, int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{5}, int64_t{9}, int64_t{10},
                      int64_t{99}, int64_t{100}, INT64_C(1000000000000), kMax / 10, kMax / 10 + 7,
                      kMax - 1, kMax}) {
    // No accepted count is negative, so -42 shows an untouched result. Both sides start from it,
    // and one comparison of values then also catches a store made while refusing.
    int64_t value = -42;
    const bool ok = parseCount(text.c_str(), max, &value);
    int64_t expected = -42;
    // decimalAtMost presumes digits, so allDigits must come first. When either says no, `expected`
    // keeps its -42.
    const bool expected_ok = allDigits(text) && decimalAtMost(text, max, &expected);
    FUZZ_CHECK(ok == expected_ok && value == expected,
               "parseCount('%s', %lld) gave %d and %lld, expected %d and %lld", text.c_str(),
               static_cast<long long>(max), ok, static_cast<long long>(value), expected_ok,
               static_cast<long long>(expected));
  }
}

// [+-] digits [. digits] [e [+-] digits], with a digit before or after the point.
bool isDecimal(const std::string& s) {
  size_t i = 0;
  // Moves `i` past a run of digits and returns how many there were, so a zero tells the caller
  // that the run was empty.
  auto digits = [&]() {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits on both sides of the point are added up: ".5" counts 0 + 1 and "5." counts 1 + 0, so
  // both pass, while "." counts 0 and fails.
  size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent mark without digits spoils the number. strtod would take "1e+" as 1 and stop
    // before the "e".
    if (digits() == 0) return false;
  }
  // Anything left over is a refusal: for "1.5x" `i` stops at 3 of 4.
  return i == s.size();
}

// Unlike checkCount, this predicts no refusals. A refusal need only leave the value alone, while
// an acceptance must be in range, equal to strtod's reading and decimal in form.
void checkPositive(const std::string& text) {
  for (double max : {0.0, 1e-300, 0.5, 1.0, 86400.0, 1e9, std::numeric_limits<double>::max(),
                     std::numeric_limits<double>::infinity()}) {
    double value = -42;
    if (!parsePositive(text.c_str(), max, &value)) {
      FUZZ_CHECK(value == -42, "parsePositive('%s') refused and stored %g", text.c_str(), value);
      continue;
    }
    // The value must be tested for being finite on its own, since infinity would pass `value <=
    // max` when the maximum is infinite. A maximum of 0 leaves no value that could be accepted.
    FUZZ_CHECK(isfinite(value) && value > 0 && value <= max, "parsePositive('%s', %g) gave %g",
               text.c_str(), max, value);
    FUZZ_CHECK(value == strtod(text.c_str(), nullptr), "parsePositive('%s') gave %g", text.c_str(), value);
    // The comparison with strtod is not enough, because strtod also reads leading blanks,
    // hexadecimal such as "0x10", and "inf".
    FUZZ_CHECK(isDecimal(text), "parsePositive took '%s', which is no decimal number", text.c_str());
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void checkLightValue(const std::string& text) {
  bool expected_ok = false;
  // The same start value as `color` below, so a refusal that stores something shows up as a
  // difference.
  uint32_t expected = 7;
  if (text.size() == 9 && text[0] == '#') {
    expected_ok = true;
    uint32_t v = 0;
    for (size_t i = 1; i < 9 && expected_ok; ++i) {
      expected_ok = hexValue(text[i]) >= 0;
      // A character that is no hex digit gives -1, masked here to 15. That does no harm:
      // expected_ok is already false, the loop ends and `v` is dropped. Eight good digits fill the
      // 32 bits exactly, so "#80FF0010" gives 0x80FF0010.
      v = v << 4 | static_cast<uint32_t>(hexValue(text[i]) & 0xF);
    }
    if (expected_ok) expected = v;
  } else if (allDigits(text) && text.size() <= 3 && atoi(text.c_str()) <= 255) {
    expected_ok = true;
    // A plain number is a grey level, copied into the three low bytes under a full top byte: "128"
    // is 0x80 and gives 0xFF808080. The limit of three digits keeps atoi in range and means that
    // "0255" is refused although "007" is accepted.
    expected = 0xFF000000u | 0x010101u * static_cast<uint32_t>(atoi(text.c_str()));
  }
  uint32_t color = 7;
  const bool ok = parseLightValue(text.c_str(), &color);
  FUZZ_CHECK(ok == expected_ok && color == expected, "parseLightValue('%s') gave %d and 0x%08x",
             text.c_str(), ok, color);
}

void checkLogLevel(const std::string& text) {
  static const char* const kNames[] = {"verbose", "debug", "info", "warn", "error", "fatal", "silent"};
  int expected = -1;
  for (int i = 0; i < 7; ++i) {
    // Setting bit 0x20 turns an ASCII capital into its small letter, so "W" matches "warn". The
    // seven names start with different letters, so one letter picks one name.
    if (strcasecmp(text.c_str(), kNames[i]) == 0 || (text.size() == 1 && (text[0] | 0x20) == kNames[i][0])) {
      // Priorities run from 2 for verbose to 8 for silent, in the order of kNames, so reordering
      // that table would change the expected values.
      expected = i + 2;
      break;
    }
  }
  if (expected < 0 && text.size() == 1 && text[0] >= '2' && text[0] <= '8') expected = text[0] - '0';
  int priority = -1;
  const bool ok = parseLogLevel(text.c_str(), &priority);
  FUZZ_CHECK(ok == (expected >= 0) && priority == expected, "parseLogLevel('%s') gave %d and %d",
             text.c_str(), ok, priority);
}

void checkProperty(const std::string& text) {
  Property property = {nullptr, 42};
  const bool ok = parseProperty(text.c_str(), &property);
  // The first '=' splits the text and later ones belong to the value: "a=b=c" has the key "a" and
  // the value "b=c".
  const size_t eq = text.find('=');
  // The key may not be empty but the value may, as in "a=". Both limits are strict, leaving room
  // for the terminating NUL within the property sizes.
  const bool expected_ok = eq != 0 && eq != std::string::npos && eq < PROPERTY_KEY_MAX &&
                           text.size() - eq - 1 < PROPERTY_VALUE_MAX;
  FUZZ_CHECK(ok == expected_ok, "parseProperty('%s') gave %d", text.c_str(), ok);
  if (ok) {
    // Pointers are compared, not characters: the property must refer to the caller's own text,
    // which therefore has to outlive it.
    FUZZ_CHECK(property.text == text.c_str() && property.keyLength == eq,
               "parseProperty('%s') split it after %zu bytes", text.c_str(), property.keyLength);
  } else {
    FUZZ_CHECK(property.text == nullptr && property.keyLength == 42, "parseProperty stored on refusal");
  }
}

void checkOptions(const ParseResult& r) {
  if (!r.ok) {
    FUZZ_CHECK(!r.error.empty(), "refused without a reason");
    // The length comparison finds a NUL inside the reason, which would cut the message short when
    // printed as a C string.
    FUZZ_CHECK(strchr(r.error.c_str(), '\n') == nullptr && strlen(r.error.c_str()) == r.error.size(),
               "a reason of more than one line: '%s'", r.error.c_str());
    return;
  }
  const Options& o = r.options;
  FUZZ_CHECK(o.command != Command::None || o.common.help, "accepted without a command");
  FUZZ_CHECK(o.common.logPriority >= 2 && o.common.logPriority <= 8, "log priority %d", o.common.logPriority);
  for (const Property& p : o.common.properties) {
    // The key length is checked before it is used as an index, and the text behind the '=' is
    // measured as a C string.
    FUZZ_CHECK(p.keyLength > 0 && p.keyLength < PROPERTY_KEY_MAX && p.text[p.keyLength] == '=' &&
                   strlen(p.text + p.keyLength + 1) < PROPERTY_VALUE_MAX,
               "property '%s'", p.text);
  }
  for (const char* dir : o.common.moduleDirs) FUZZ_CHECK(dir[0] != '\0', "an empty module directory");
  for (double t : {o.gps.timeLimitSeconds, o.sensors.timeLimitSeconds}) {
    // Zero is accepted as a value of its own. A NaN fails both halves of the condition.
    FUZZ_CHECK(t == 0 || (t > 0 && t <= 86400), "time limit %g", t);
  }
  FUZZ_CHECK(o.sensors.rateHz > 0 && o.sensors.rateHz <= 1e9, "rate %g", o.sensors.rateHz);
  // -1 lies outside the range of counts and is let through separately. A sensor count may be 0,
  // while the fix count below starts at 1.
  FUZZ_CHECK(o.sensors.count == -1 || (o.sensors.count >= 0 && o.sensors.count <= INT64_C(1000000000000)),
             "count %lld", static_cast<long long>(o.sensors.count));
  FUZZ_CHECK(o.gps.count == -1 || (o.gps.count >= 1 && o.gps.count <= INT64_C(1000000000000)),
             "fix count %lld", static_cast<long long>(o.gps.count));
  if (o.command != Command::Lights) {
    FUZZ_CHECK(o.lights.name == nullptr && o.lights.colors.empty(), "light values for another command");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args = splitArguments(data, size, kMaxArguments);

  std::vector<const char*> argv{"kestrel-hal"};
  // argv borrows the characters of `args`, so `args` must stay unchanged and alive through the
  // three parses and the checks on their results.
  for (const std::string& a : args) argv.push_back(a.c_str());
  // Parsed three times, the board's offer between: getopt keeps its place
  // in globals, and each parse must start afresh wherever the last stopped.
  const int argc = static_cast<int>(argv.size());
  const ParseResult first = parseCommandLine(argc, argv.data());
  checkOptions(first);
  const ParseResult board = parseCommandLine(argc, argv.data(), Offer::Board);
  checkOptions(board);
  // The rule runs one way: the board may refuse what the plain parse accepts, but not the reverse.
  FUZZ_CHECK(!board.ok || first.ok, "the board took what the development machine refused");
  const ParseResult again = parseCommandLine(argc, argv.data());
  FUZZ_CHECK(again.ok == first.ok && strcmp(again.error.c_str(), first.error.c_str()) == 0 &&
                 again.options.command == first.options.command &&
                 again.options.common.properties.size() == first.options.common.properties.size() &&
                 again.options.lights.colors.size() == first.options.lights.colors.size(),
             "a second parse differs from the first: '%s' then '%s'", first.error.c_str(), again.error.c_str());

  for (const std::string& a : args) {
    // An option's inline value is converted on its own.
    const size_t eq = a.find('=');
    // For "--count=5" this is "5", so the conversions see a bare number as well as the whole
    // argument. Without a '=' the same text is simply checked twice.
    const std::string value = eq == std::string::npos ? a : a.substr(eq + 1);
    for (const std::string& text : {a, value}) {
      checkCount(text);
      checkPositive(text);
      checkLightValue(text);
      checkLogLevel(text);
      checkProperty(text);
    }
  }
  return 0;
}
