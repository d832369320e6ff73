// The decimal field conversion against strtod itself, bit for bit: on every
// field of the recorded captures, on the forms at the edges of its exact
// path, and on a million random strings, in every rounding mode.
#include "gps/field_strtod.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fenv.h>
#include <float.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

// strtod of the field followed by a NUL, and errno after it.
struct Result {
  uint64_t bits;
  int error;
};

uint64_t bitsOf(double d) {
  uint64_t bits;
  memcpy(&bits, &d, sizeof bits);
  return bits;
}

Result expected(const std::string& field) {
  errno = 0;
  const double d = strtod(field.c_str(), nullptr);
  return Result{bitsOf(d), errno};
}

// AddressSanitizer reports a read past the end of an allocation.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kReadsPastAllocationsReported = true;
#else
constexpr bool kReadsPastAllocationsReported = false;
#endif

// The field is converted where a read past its end shows: followed by
// characters that would carry the number on (more digits, an exponent, the x
// of "0x"), such a read changes the value in any build; in the sanitizer
// build, also from an allocation of exactly its size.
Result converted(const std::string& field) {
  static std::string followed;  // kept: a million fields, no allocation each
  Result r{};
  bool first = true;
  for (const char* more : {"5e5", "e5", "x8"}) {
    followed.assign(field).append(more);
    errno = 0;
    const double d = field_strtod(followed.data(), followed.data() + field.size());
    const Result now{bitsOf(d), errno};
    if (first) r = now;
    first = false;
    if (now.bits != r.bits || now.error != r.error) {
      ADD_FAILURE() << "'" << field << "' read on into '" << more << "'";
      break;
    }
  }
  if (kReadsPastAllocationsReported) {
    std::vector<char> exact(field.begin(), field.end());
    field_strtod(exact.data(), exact.data() + exact.size());
  }
  return r;
}

std::string printable(const std::string& field) {
  std::ostringstream out;
  for (unsigned char c : field) {
    if (c >= 0x20 && c < 0x7F) {
      out << c;
    } else {
      out << "\\x" << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(c) << std::dec;
    }
  }
  return out.str();
}

// Counts a mismatch in failures and reports the first few.
void compare(const std::string& field, size_t& failures) {
  const Result want = expected(field);
  const Result got = converted(field);
  if (got.bits != want.bits || got.error != want.error) {
    if (++failures <= 20) {
      ADD_FAILURE() << "field '" << printable(field) << "' (" << field.size() << " characters): got 0x" << std::hex
                    << got.bits << " errno " << std::dec << got.error << ", strtod gives 0x" << std::hex << want.bits
                    << " errno " << std::dec << want.error;
    }
  }
}

// Forms at the edges of the exact path, and those it must leave to strtod.
std::vector<std::string> edgeForms() {
  std::vector<std::string> forms = {
      // Empty, signs and points alone, blanks.
      "", "-", "+", ".", "-.", "+.", "..", "+-1", "-+1", " 5", "\t-5", "\n7", "5 ", " ", "- 5",
      // Zeros and their signs.
      "0", "-0", "+0", "0.", "-0.", "0.0", "-0.0", "-.0", "000", "-000.000", "0.0000000000000000000000000",
      // Leading zeros, a point at either end.
      "00012.5", "-0004807.038", ".5", "-.5", "+.5", "5.", "-5.", "007.", ".000001", "0.0000000000000000000001",
      // Receiver forms.
      "4807.038", "01131.000", "123519", "123519.25", "19.000", "545.4", "-12.7", "99.99", "0.69", "181.39",
      "359.11", "3747.0873", "17518.8938", "1.8", "0.9", "1123.9",
      // 15 and 16 significant digits, 22 and 23 fractional digits.
      "123456789012345", "999999999999999", "-999999999999999", "1234567890123456", "9007199254740992",
      "9007199254740993", "9999999999999999", "12345678901234567890", "0.1234567890123456789012",
      "0.12345678901234567890123", "0.000000000000000000000123456789012345", "12345678.90123456",
      "1234567.890123456789", "0.9999999999999999999999", "8.5", "0.3", "0.1", "0.7", "2.675", "1.005",
      "0.30000000000000004", "1.7976931348623157", "4.9406564584124654",
      // Exponents.
      "1e22", "1e23", "1E5", "1e-5", "-1e-400", "1e400", "1e", "1e+", "1e-", "1e+x", "5e-324", "2.5e-324",
      "1.e5", ".5e1", "0e0", "-0e5", "1e0000000000000000000000001", "2.2250738585072011e-308",
      // Infinities and NaNs.
      "inf", "-inf", "+INF", "infinity", "Infinity", "-infinit", "infx", "nan", "-nan", "NaN", "nan()",
      "nan(123)", "nan(0x7)", "nan(abc_1)", "nan(12", "in", "na",
      // Hexadecimal.
      "0x1p3", "-0x1P-3", "0X10", "0x", "0x.", "0x.8", "0xg", "0x1.8p1", "00x1", "-0x", "0x1p", "0x1p+",
      // Where conversion stops.
      "1.5.5", "1,5", "12*47", "1.5x", "7n", "3-4", "2+2", "1..2", "9E", "9e+5junk", "4807.038N",
      std::string("1\0" "5", 3), std::string("\0" "5", 2), "1\xb7" "5", "\xff", "5\x80",
  };
  // Long fields: beyond any line, and beyond the stack copy.
  forms.push_back("1" + std::string(40, '0'));
  forms.push_back("0." + std::string(80, '0') + "1");
  forms.push_back(std::string(300, '0') + "1.5");
  forms.push_back("1" + std::string(400, '0') + "e-400");
  forms.push_back("0x" + std::string(300, 'f'));
  forms.push_back("nan(" + std::string(300, 'a') + ")");
  forms.push_back("4." + std::string(600, '9'));
  forms.push_back(std::string(255, '7'));
  forms.push_back(std::string(256, '7'));
  return forms;
}

// The captures of the tests and of the demonstration.
std::vector<std::string> captureFiles() {
  std::vector<std::string> files;
  for (const char* name : {"bu353s4.log", "GPSmap-76S.log", "bu353-glonass.log", "sirfstarv-nmea.log"})
    files.push_back(std::string(NMEA_DATA_DIR) + "/" + name);
  files.push_back(std::string(NMEA_DEMO_DATA_DIR) + "/bu353s4.log");
  return files;
}

// Every field of every line of the captures, with every tail of it (the
// decoder reads the seconds from the fifth character of a time field on).
std::vector<std::string> captureFields() {
  std::vector<std::string> fields;
  for (const std::string& path : captureFiles()) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    for (std::string line; std::getline(in, line);) {
      std::istringstream split(line);
      for (std::string field; std::getline(split, field, ',');) {
        for (size_t from = 0; from < field.size(); ++from) fields.push_back(field.substr(from));
        if (field.empty()) fields.push_back(field);
      }
    }
  }
  return fields;
}

// Random strings over the characters of numbers, mostly short, some long
// enough to leave the exact path. A plain xorshift generator: the unoptimised
// sanitizer builds make a million strings in little time.
class RandomFields {
 public:
  explicit RandomFields(uint32_t seed) : state_(seed) {}
  const std::string& next() {
    static const char kChars[] = "0123456789012345678901234567890123456789..+-eExpi n";
    const uint32_t longest = pick(8) == 0 ? 40 : 18;
    field_.resize(pick(longest + 1));
    for (char& c : field_) c = kChars[pick(sizeof kChars - 1)];
    return field_;
  }

 private:
  uint32_t pick(uint32_t n) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_ % n;
  }
  uint32_t state_;
  std::string field_;
};

// Sets a rounding mode for its lifetime; round to nearest again afterwards.
class RoundingMode {
 public:
  explicit RoundingMode(int mode) { ok_ = fesetround(mode) == 0 && fegetround() == mode; }
  ~RoundingMode() { fesetround(FE_TONEAREST); }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Compares the edge forms, the capture fields and `random_fields` random
// strings in the given rounding mode.
void compareAll(int rounding, size_t random_fields) {
  RoundingMode mode(rounding);
  ASSERT_TRUE(mode.ok()) << "cannot set the rounding mode";
  const std::vector<std::string> captures = captureFields();
  ASSERT_GT(captures.size(), 20000u);
  size_t failures = 0;
  for (const std::string& f : edgeForms()) compare(f, failures);
  for (const std::string& f : captures) compare(f, failures);
  RandomFields random(20141231);
  for (size_t i = 0; i < random_fields; ++i) compare(random.next(), failures);
  EXPECT_EQ(failures, 0u);
}

TEST(FieldStrtod, GivesStrtodsDoubleBitForBit) { compareAll(FE_TONEAREST, 1000000); }

// The exact path rounds once, in the current mode, as strtod does.
TEST(FieldStrtod, GivesStrtodsDoubleInEveryRoundingMode) {
  struct Mode {
    const char* name;
    int mode;
  };
  const Mode kModes[] = {{"downward", FE_DOWNWARD}, {"upward", FE_UPWARD}, {"toward zero", FE_TOWARDZERO}};
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    compareAll(m.mode, 100000);
  }
}

// The module decides from the compiler's predefined macros (it has no
// <limits>) whether the exact path is compiled in: exactly where the C++
// library reports IEEE doubles and they are evaluated in double precision.
// Every build of this tree (x86-64 and 32-bit ARM, GCC and clang) is such a
// place; a decision gone wrong there would only show as a slower decoder.
TEST(FieldStrtod, TakesTheExactPathWhereDoublesAreIeee) {
  constexpr bool kIeee = std::numeric_limits<double>::is_iec559 && std::numeric_limits<double>::digits == 53;
  constexpr bool kDoublePrecision = FLT_EVAL_METHOD == 0 || FLT_EVAL_METHOD == 1;
  EXPECT_EQ(FIELD_STRTOD_EXACT_PATH == 1, kIeee && kDoublePrecision);
  EXPECT_EQ(FIELD_STRTOD_EXACT_PATH, 1);
}

// A few values worked out by hand, so that a strtod gone wrong is noticed too.
TEST(FieldStrtod, ReadsReceiverFieldsAsDecimals) {
  struct Case {
    const char* field;
    double value;
  };
  const Case kCases[] = {
      {"4807.038", 4807.038}, {"-0.5", -0.5}, {"5.", 5.0},  {".25", 0.25}, {"00012.5", 12.5},
      {"1e22", 1e22},         {"0x10", 16.0}, {"12*47", 12.0}, {"", 0.0},   {"N", 0.0},
  };
  for (const Case& c : kCases) EXPECT_EQ(field_strtod(c.field, c.field + strlen(c.field)), c.value) << c.field;
  const char minus_zero[] = "-0";
  EXPECT_TRUE(std::signbit(field_strtod(minus_zero, minus_zero + 2)));
  EXPECT_EQ(field_strtod(nullptr, nullptr), 0.0);
}

}  // namespace
