// kestrel-hal's output: every formatter, text and JSON, on any record a
// module could hand over (any bytes in its fields: huge, negative, not
// finite numbers, any characters in its strings).
//
// Checked: a text line is whole, from its first word to its last field;
// a JSON line parses as one object whose values read back as the record's
// (a number that is not finite as null, strings byte for byte); the UTC
// time agrees with the C library's calendar; no formatter reads outside the
// record it is given (each lies in a heap block of exactly its size).
#include <fuzzer/FuzzedDataProvider.h>
#include <ctype.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "hal/json_writer.h"
#include "hal/output.h"
#include "hal/utc_time.h"
#include "tests/hal/json.h"


// The formats as std::string, which the checks compare and search.
namespace {
// Each use defines a function in this unnamed namespace with the name of the kestrel_hal formatter
// it calls. Forwarding hands over a reference to the caller's own record, not a copy, so that a
// read past the record still hits the end of its heap block. The result is copied by length, so a
// NUL inside it is kept and can be seen by the checks.
#define KESTREL_AS_STRING(name)                                              \
  template <typename... A>                                                   \
  std::string name(A&&... args) {                                            \
    const kestrel_hal::Text text = kestrel_hal::name(std::forward<A>(args)...); \
    return std::string(text.data(), text.size());                            \
  }
KESTREL_AS_STRING(formatUtc)
KESTREL_AS_STRING(moduleText)
KESTREL_AS_STRING(moduleJson)
KESTREL_AS_STRING(gpsStatusName)
KESTREL_AS_STRING(statusText)
KESTREL_AS_STRING(statusJson)
KESTREL_AS_STRING(capabilitiesText)
KESTREL_AS_STRING(capabilitiesJson)
KESTREL_AS_STRING(fixText)
KESTREL_AS_STRING(fixJson)
KESTREL_AS_STRING(svStatusText)
KESTREL_AS_STRING(svStatusJson)
KESTREL_AS_STRING(nmeaText)
KESTREL_AS_STRING(nmeaJson)
KESTREL_AS_STRING(sensorText)
KESTREL_AS_STRING(sensorJson)
KESTREL_AS_STRING(sensorEventText)
KESTREL_AS_STRING(sensorEventJson)
KESTREL_AS_STRING(jsonNumber)
#undef KESTREL_AS_STRING
std::string jsonString(const std::string& bytes) {
  // Pointer and length are passed separately, so bytes after a NUL reach the formatter too.
  const kestrel_hal::Text text = kestrel_hal::jsonString(bytes.data(), bytes.size());
  return std::string(text.data(), text.size());
}
}  // namespace
using hal_test::Json;

namespace {

// Declared apart from its body to carry the attribute, with which the compiler checks the
// arguments against the format string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* text = nullptr;
  const int n = vasprintf(&text, fmt, ap);
  va_end(ap);
  // After a failure `text` has no defined content, so this check must come before the string is
  // built from it. On success vasprintf has allocated the buffer, which is freed below once it has
  // been copied.
  FUZZ_CHECK(n >= 0, "vasprintf failed");
  std::string out(text, static_cast<size_t>(n));
  free(text);
  return out;
}

// compare shortens its range when `s` is shorter than the prefix, so a short text gives false and
// does not throw.
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool endsWith(const std::string& s, const std::string& suffix) {
  // The sizes are compared first because the unsigned subtraction would wrap for a suffix longer
  // than the text.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What a JSON string holding these bytes reads as: each byte is a Latin-1
// character, in UTF-8.
std::string latin1(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    // Where char is signed, 0xE9 would be negative and pass for ASCII in the comparison below.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // The upper two bits go into the lead byte and the lower six into the next: 0xE9 becomes
      // 0xC3 0xA9.
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The line as one JSON object whose "event" is `event`.
Json object(const std::string& line, const char* event) {
  FUZZ_CHECK(line.find('\n') == std::string::npos, "a JSON line with a line break: %s", line.c_str());
  std::optional<Json> j = hal_test::parseJson(line);
  // The parse result is tested before anything reads through it, because a line that does not
  // parse leaves `j` empty.
  FUZZ_CHECK(j && j->kind == Json::Kind::Object, "not a JSON object: %s", line.c_str());
  FUZZ_CHECK(j->str("event") == event, "event '%s' in %s", j->str("event").c_str(), line.c_str());
  // Returned by value, since `j` ends here. Callers keep the object in a variable while they use
  // references to its members.
  return *j;
}

// The reference points into `o` and is good only as long as `o` lives.
const Json& member(const Json& o, const char* key) {
  const Json* m = o.get(key);
  FUZZ_CHECK(m != nullptr, "no member '%s'", key);
  return *m;
}

void expectDouble(const Json& o, const char* key, double v) {
  const Json& m = member(o, key);
  // JSON has no notation for infinity or NaN, so null is the one accepted form.
  if (!isfinite(v)) {
    FUZZ_CHECK(m.kind == Json::Kind::Null, "'%s' of %g is not null", key, v);
  } else {
    // Exact equality is meant: the digits written must be enough to give back the same double.
    FUZZ_CHECK(m.kind == Json::Kind::Number && m.number == v, "'%s' reads %.17g for %.17g", key, m.number, v);
  }
}

void expectFloat(const Json& o, const char* key, float v) {
  const Json& m = member(o, key);
  if (!isfinite(v)) {
    FUZZ_CHECK(m.kind == Json::Kind::Null, "'%s' of %g is not null", key, v);
  } else {
    // The number is narrowed before comparing, because a float may be written with just the digits
    // it needs. For 0.1f a reader may get the double 0.1, which differs from 0.1f until it is cast
    // back.
    FUZZ_CHECK(m.kind == Json::Kind::Number && static_cast<float>(m.number) == v, "'%s' reads %.9g for %.9g",
               key, m.number, v);
  }
}

// The parameter is wide enough for the unsigned 32-bit fields as well: a mask of 0xFFFFFFFF is
// expected as 4294967295, not as -1.
void expectInt(const Json& o, const char* key, int64_t v) {
  const Json& m = member(o, key);
  // Exact up to 2^53; beyond that the reader's double is the nearest one.
  FUZZ_CHECK(m.kind == Json::Kind::Number && m.number == static_cast<double>(v), "'%s' reads %.17g for %lld",
             key, m.number, static_cast<long long>(v));
}

void expectString(const Json& o, const char* key, std::string_view bytes) {
  const Json& m = member(o, key);
  FUZZ_CHECK(m.kind == Json::Kind::String && m.text == latin1(bytes), "'%s' does not read back", key);
}

std::string cString(FuzzedDataProvider& in, size_t max) {
  const std::string bytes = in.ConsumeRandomLengthString(max);
  // With no NUL, find gives npos and substr keeps the whole text.
  return bytes.substr(0, bytes.find('\0'));
}

// --- the formatters ---------------------------------------------------------

void checkUtc(int64_t ms) {
  const std::string text = formatUtc(ms);
  int64_t seconds = ms / 1000;
  int64_t rest = ms % 1000;
  // Division rounds toward zero, so times before 1970 need a step back to keep the milliseconds
  // between 0 and 999. For -1 ms, 0 seconds and -1 become -1 second and 999, that is
  // 1969-12-31T23:59:59.999Z.
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  const time_t t = static_cast<time_t>(seconds);
  tm utc{};
  FUZZ_CHECK(gmtime_r(&t, &utc) != nullptr, "gmtime_r(%lld)", static_cast<long long>(seconds));
  // tm_year counts from 1900 and tm_mon from 0. The year is widened before the addition, and it
  // can have more than four digits or be negative, since any 64-bit count of milliseconds comes in
  // here.
  const std::string expected =
      format("%04lld-%02d-%02dT%02d:%02d:%02d.%03lldZ", static_cast<long long>(utc.tm_year) + 1900,
             utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(rest));
  FUZZ_CHECK(text == expected, "formatUtc(%lld) is %s, expected %s", static_cast<long long>(ms), text.c_str(),
             expected.c_str());
}

void checkModule(FuzzedDataProvider& in) {
  // make_unique zeroes the record, so the fields that are not set below hold zeros and not stray
  // memory.
  auto m = std::make_unique<hw_module_t>();
  // C strings: what the module's record shows ends at the first NUL.
  const std::string id = cString(in, 200), name = cString(in, 200), author = cString(in, 200);
  // One bit for each pointer, so that any mix of missing strings can occur: 5 takes away the id
  // and the author.
  const uint8_t nulls = in.ConsumeIntegral<uint8_t>();
  m->id = nulls & 1 ? nullptr : id.c_str();
  m->name = nulls & 2 ? nullptr : name.c_str();
  m->author = nulls & 4 ? nullptr : author.c_str();
  // A missing string is expected to show as an empty one, in the text as in the JSON. The record
  // only borrows the three strings above, which must live until the last formatter call.
  const std::string shown_id = m->id ? id : "", shown_name = m->name ? name : "", shown_author = m->author ? author : "";
  FUZZ_CHECK(moduleText(*m) == "module " + shown_id + ": " + shown_name + " (" + shown_author + ")",
             "module text '%s'", moduleText(*m).c_str());
  const Json o = object(moduleJson(*m), "module");
  expectString(o, "id", shown_id);
  expectString(o, "name", shown_name);
  expectString(o, "author", shown_author);
}

void checkStatus(FuzzedDataProvider& in) {
  auto s = std::make_unique<GpsStatus>();
  s->size = sizeof *s;
  // Sixteen bits reach far beyond the defined states, so the fallback name is exercised as well.
  s->status = in.ConsumeIntegral<uint16_t>();
  const std::string name = gpsStatusName(s->status);
  // The name has to be a single word, so that it stays one field in the status line.
  FUZZ_CHECK(!name.empty() && name.find(' ') == std::string::npos, "status name '%s'", name.c_str());
  // Above the last defined state the number itself must appear, for example "unknown-300".
  if (s->status > GPS_STATUS_ENGINE_OFF) FUZZ_CHECK(name == format("unknown-%u", s->status), "name '%s'", name.c_str());
  FUZZ_CHECK(statusText(*s) == "status " + name, "status text '%s'", statusText(*s).c_str());
  const Json o = object(statusJson(*s), "status");
  expectInt(o, "status", s->status);
  expectString(o, "name", name);
}

void checkCapabilities(FuzzedDataProvider& in) {
  const uint32_t c = in.ConsumeIntegral<uint32_t>();
  const std::string text = capabilitiesText(c);
  // Only the start is compared, so whatever follows the number in the text goes unchecked here.
  FUZZ_CHECK(startsWith(text, format("capabilities 0x%x", c)), "capabilities text '%s'", text.c_str());
  const Json o = object(capabilitiesJson(c), "capabilities");
  expectInt(o, "capabilities", c);
}

void checkFix(FuzzedDataProvider& in) {
  auto f = std::make_unique<GpsLocation>();
  // ConsumeData copies what is left of the input when that is less than the record, and the rest
  // stays zero. The doubles and floats can take any bit pattern, NaN included.
  in.ConsumeData(f.get(), sizeof *f);
  const std::string text = fixText(*f);
  FUZZ_CHECK(startsWith(text, "fix " + formatUtc(f->timestamp)), "fix text '%s'", text.c_str());
  // The flags are the last field, so finding them at the end shows that the long numbers before
  // them did not push anything off the line.
  FUZZ_CHECK(endsWith(text, format(" flags 0x%02x", f->flags)), "fix text cut: '%s'", text.c_str());
  const struct {
    uint16_t bit;
    const char* word;
  } kShown[] = {{GPS_LOCATION_HAS_LAT_LONG, " lat "}, {GPS_LOCATION_HAS_ALTITUDE, " alt "},
                {GPS_LOCATION_HAS_SPEED, " speed "},  {GPS_LOCATION_HAS_BEARING, " bearing "},
                {GPS_LOCATION_HAS_ACCURACY, " accuracy "}};
  for (const auto& s : kShown) {
    // Two truth values are compared, so a field missing despite its flag fails just as one shown
    // without its flag does. The blanks around each word keep it from matching inside another.
    FUZZ_CHECK((text.find(s.word) != std::string::npos) == ((f->flags & s.bit) != 0), "'%s' in '%s'", s.word,
               text.c_str());
  }
  const Json o = object(fixJson(*f), "fix");
  expectInt(o, "flags", f->flags);
  expectInt(o, "timestamp", f->timestamp);
  expectString(o, "time", formatUtc(f->timestamp));
  // The JSON members are looked up only under their flags. One that appears without its flag is
  // not reported.
  if (f->flags & GPS_LOCATION_HAS_LAT_LONG) {
    expectDouble(o, "latitude", f->latitude);
    expectDouble(o, "longitude", f->longitude);
  }
  if (f->flags & GPS_LOCATION_HAS_ALTITUDE) expectDouble(o, "altitude", f->altitude);
  if (f->flags & GPS_LOCATION_HAS_SPEED) expectFloat(o, "speed", f->speed);
  if (f->flags & GPS_LOCATION_HAS_BEARING) expectFloat(o, "bearing", f->bearing);
  if (f->flags & GPS_LOCATION_HAS_ACCURACY) expectFloat(o, "accuracy", f->accuracy);
}

void checkSatellites(FuzzedDataProvider& in) {
  auto s = std::make_unique<GpsSvStatus>();
  in.ConsumeData(s.get(), sizeof *s);
  // The count comes from the record and may be anything, while sv_list has GPS_MAX_SVS entries. A
  // count of -3 is taken as 0, and one that is too large as GPS_MAX_SVS, which keeps the loops
  // below inside the array.
  const int n = s->num_svs < 0 ? 0 : s->num_svs > GPS_MAX_SVS ? GPS_MAX_SVS : s->num_svs;
  std::string used;
  int used_count = 0;
  for (int bit = 0; bit < 32; ++bit) {
    // Bit 0 stands for satellite 1, so a mask of 0x5 gives "1 3" and a count of 2. The shift binds
    // tighter than the `&`.
    if (s->used_in_fix_mask >> bit & 1) {
      used += format("%s%d", used.empty() ? "" : " ", bit + 1);
      ++used_count;
    }
  }
  // "satellites in-view N (prn:snr ...) used M (...)", every satellite shown.
  const std::string text = svStatusText(*s);
  const std::string head = format("satellites in-view %d (prn:snr ", n);
  const std::string tail = format(") used %d (%s)", used_count, used.c_str());
  // Both ends must match before the middle is cut out. `head` contains no ')' and `tail` starts
  // with one, so the two cannot overlap and the subtraction below cannot wrap.
  FUZZ_CHECK(startsWith(text, head) && endsWith(text, tail), "satellite text cut: '%s'", text.c_str());
  const std::string list = text.substr(head.size(), text.size() - head.size() - tail.size());
  size_t at = 0;
  for (int i = 0; i < n; ++i) {
    // Every entry but the first starts with the blank that separates it. In "3:20.0 7:31.5" the
    // first match is "3:" at 0, `at` then moves to 6, and " 7:" is matched there.
    const std::string prn = format("%s%d:", i ? " " : "", s->sv_list[i].prn);
    FUZZ_CHECK(list.compare(at, prn.size(), prn) == 0, "satellite %d missing from '%s'", i, text.c_str());
    // The search starts behind the prefix, since from `at` itself it would find the entry's own
    // leading blank again.
    at = list.find(' ', at + prn.size());
    // After the last entry `at` rests at the end, where a further expected satellite finds nothing
    // to match and fails.
    if (at == std::string::npos) at = list.size();
  }
  FUZZ_CHECK(at == list.size(), "more than %d satellites in '%s'", n, text.c_str());

  const Json o = object(svStatusJson(*s), "satellites");
  // The JSON must report the limited count, not the raw one from the record, so that it agrees
  // with the array's length.
  expectInt(o, "num_svs", n);
  expectInt(o, "used_in_fix_mask", s->used_in_fix_mask);
  const Json& sats = member(o, "satellites");
  // The length is checked before the loop indexes `items` with the same `n`.
  FUZZ_CHECK(sats.kind == Json::Kind::Array && sats.items.size() == static_cast<size_t>(n), "satellites array");
  for (int i = 0; i < n; ++i) {
    const Json& sv = sats.items[static_cast<size_t>(i)];
    expectInt(sv, "prn", s->sv_list[i].prn);
    expectFloat(sv, "snr", s->sv_list[i].snr);
    expectFloat(sv, "elevation", s->sv_list[i].elevation);
    expectFloat(sv, "azimuth", s->sv_list[i].azimuth);
  }
  const Json& used_json = member(o, "used");
  // Only the number of entries is compared here; the satellites named in the mask are compared in
  // the text above.
  FUZZ_CHECK(used_json.kind == Json::Kind::Array && used_json.items.size() == static_cast<size_t>(used_count),
             "used array");
}

void checkNmea(FuzzedDataProvider& in) {
  const GpsUtcTime timestamp = in.ConsumeIntegral<int64_t>();
  // Negative and zero lengths are included, and both must be treated as an empty sentence.
  const int claimed = in.ConsumeIntegralInRange<int>(-2, 300);
  const bool null = in.ConsumeBool();
  const std::string bytes = in.ConsumeRandomLengthString(300);
  // The sentence lies in a block of exactly its bytes; a length beyond them
  // is cut to them (the module never claims more than it lends).
  const int length = claimed > static_cast<int>(bytes.size()) ? static_cast<int>(bytes.size()) : claimed;
  // An empty sentence still gets a pointer that is not null, so null arises only from the flag
  // read above.
  std::unique_ptr<char[]> sentence(new char[bytes.size()]);
  memcpy(sentence.get(), bytes.data(), bytes.size());
  const char* p = null ? nullptr : sentence.get();

  // This is the sentence both formatters should show: cut to its length and without the line
  // breaks at its end. Breaks further inside stay, and the text must show them escaped.
  std::string body = p && length > 0 ? bytes.substr(0, static_cast<size_t>(length)) : "";
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();

  const std::string text = nmeaText(timestamp, p, length);
  FUZZ_CHECK(startsWith(text, "nmea "), "nmea text '%s'", text.c_str());
  std::string shown;
  // Starts behind "nmea " and undoes the escapes, so that the result can be compared with the
  // bytes that went in.
  for (size_t i = 5; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    FUZZ_CHECK(c >= 0x20 && c < 0x7f, "unprintable byte 0x%02x in the text", c);
    // A backslash, an x and two hex digits stand for one byte, so "\x0a" is a line feed; any other
    // backslash stands for itself. A sentence that itself contains such a sequence therefore reads
    // back only if the formatter escapes its backslash.
    if (c == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && isxdigit(static_cast<unsigned char>(text[i + 2])) &&
        isxdigit(static_cast<unsigned char>(text[i + 3]))) {
      shown += static_cast<char>(strtoul(text.substr(i + 2, 2).c_str(), nullptr, 16));
      // Together with the loop's own step this passes the four characters of the escape.
      i += 3;
    } else {
      shown += static_cast<char>(c);
    }
  }
  FUZZ_CHECK(shown == body, "nmea text '%s' does not show the sentence", text.c_str());
  const Json o = object(nmeaJson(timestamp, p, length), "nmea");
  expectInt(o, "timestamp", timestamp);
  expectString(o, "sentence", body);
}

void checkSensor(FuzzedDataProvider& in) {
  auto s = std::make_unique<sensor_t>();
  in.ConsumeData(s.get(), sizeof *s);
  const std::string name = cString(in, 300), vendor = cString(in, 300);
  const uint8_t nulls = in.ConsumeIntegral<uint8_t>();
  // ConsumeData has just filled these pointers with arbitrary bytes, so both must be set before a
  // formatter follows them.
  s->name = nulls & 1 ? nullptr : name.c_str();
  s->vendor = nulls & 2 ? nullptr : vendor.c_str();
  const std::string text = sensorText(*s);
  // A missing name or vendor reads "(null)" in the text but is an empty string in the JSON below.
  FUZZ_CHECK(startsWith(text, format("sensor %d \"%s\" by %s, version %d, type %d", s->handle,
                                     s->name ? s->name : "(null)", s->vendor ? s->vendor : "(null)", s->version,
                                     s->type)),
             "sensor text '%s'", text.c_str());
  FUZZ_CHECK(endsWith(text, format(" fifo %u reserved / %u max", s->fifoReservedEventCount, s->fifoMaxEventCount)),
             "sensor text cut: '%s'", text.c_str());
  const Json o = object(sensorJson(*s), "sensor");
  expectString(o, "name", s->name ? name : "");
  expectString(o, "vendor", s->vendor ? vendor : "");
  expectInt(o, "version", s->version);
  expectInt(o, "handle", s->handle);
  expectInt(o, "type", s->type);
  expectFloat(o, "maxRange", s->maxRange);
  expectFloat(o, "resolution", s->resolution);
  expectFloat(o, "power", s->power);
  expectInt(o, "minDelay", s->minDelay);
  expectInt(o, "fifoReservedEventCount", s->fifoReservedEventCount);
  expectInt(o, "fifoMaxEventCount", s->fifoMaxEventCount);
}

void checkSensorEvent(FuzzedDataProvider& in) {
  auto e = std::make_unique<sensors_event_t>();
  in.ConsumeData(e.get(), sizeof *e);
  const std::string text = sensorEventText(*e);
  const char* what = e->type == SENSOR_TYPE_ACCELEROMETER ? "accel" : "event";
  // The prefix ends just before the time and the suffix below starts right after it, so the time's
  // digits are not checked in the text. The JSON check compares the timestamp exactly.
  FUZZ_CHECK(startsWith(text, format("%s sensor %d type %d t ", what, e->sensor, e->type)), "event text '%s'",
             text.c_str());
  // A large float takes up to 39 digits before the point, so three of them make the longest lines,
  // and a match at the end shows that the last one is whole. The text rounds to four places; the
  // JSON must give back the full float.
  FUZZ_CHECK(endsWith(text, format("s x %.4f y %.4f z %.4f", e->data[0], e->data[1], e->data[2])),
             "event text cut: '%s'", text.c_str());
  const Json o = object(sensorEventJson(*e), "sample");
  expectInt(o, "sensor", e->sensor);
  expectInt(o, "type", e->type);
  expectInt(o, "version", e->version);
  expectInt(o, "timestamp", e->timestamp);
  expectFloat(o, "x", e->data[0]);
  expectFloat(o, "y", e->data[1]);
  expectFloat(o, "z", e->data[2]);
}

void checkJsonString(FuzzedDataProvider& in) {
  // Both start at zero because a short input may not fill them.
  double d = 0;
  float f = 0;
  in.ConsumeData(&d, sizeof d);
  in.ConsumeData(&f, sizeof f);
  std::optional<Json> n = hal_test::parseJson(jsonNumber(d));
  FUZZ_CHECK(n && (isfinite(d) ? n->kind == Json::Kind::Number && n->number == d : n->kind == Json::Kind::Null),
             "jsonNumber(%.17g) is %s", d, jsonNumber(d).c_str());
  // The wrapper passes the float on as a float, and the comparison narrows for the same reason as
  // in expectFloat.
  n = hal_test::parseJson(jsonNumber(f));
  FUZZ_CHECK(n && (isfinite(f) ? n->kind == Json::Kind::Number && static_cast<float>(n->number) == f
                               : n->kind == Json::Kind::Null),
             "jsonNumber(%.9g) is %s", f, jsonNumber(f).c_str());
  // Takes everything that is left, so it must come after the two numbers have been read.
  const std::string bytes = in.ConsumeRemainingBytesAsString();
  std::optional<Json> j = hal_test::parseJson(jsonString(bytes));
  FUZZ_CHECK(j && j->kind == Json::Kind::String && j->text == latin1(bytes), "jsonString does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // One input exercises one formatter family, which leaves it the rest of the bytes. The upper
  // bound has to grow with the list of cases, or a new case would not be reached.
  switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0: checkModule(in); break;
    case 1: checkUtc(in.ConsumeIntegral<int64_t>()); break;
    case 2: checkStatus(in); break;
    case 3: checkCapabilities(in); break;
    case 4: checkFix(in); break;
    case 5: checkSatellites(in); break;
    case 6: checkNmea(in); break;
    case 7: checkSensor(in); break;
    case 8: checkSensorEvent(in); break;
    case 9: checkJsonString(in); break;
  }
  return 0;
}
