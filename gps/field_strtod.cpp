#include "gps/field_strtod.h"

#include <errno.h>
#include <float.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr bool kExactPathAvailable = FIELD_STRTOD_EXACT_PATH;

// A mantissa of at most 15 digits is below 10^15 < 2^53: a double holds it
// exactly.
constexpr int kMaxSignificantDigits = 15;
// 10^22 = 2^22 * 5^22 with 5^22 < 2^53: every power up to it is exact.
constexpr int kMaxFractionDigits = 22;
constexpr double kExactPowersOfTen[kMaxFractionDigits + 1] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22,
};

// Fields up to this many characters are copied to the stack for strtod. A
// line holds at most 83, so only a caller outside the decoder gets further.
constexpr size_t kStackCopyBytes = 256;

// strtod of [begin, begin + length) followed by a NUL, read from a copy.
__attribute__((noinline)) double strtod_of_copy(const char* begin, size_t length) {
  if (length < kStackCopyBytes) {
    char buffer[kStackCopyBytes];
    if (length > 0) memcpy(buffer, begin, length);
    buffer[length] = '\0';
    return strtod(buffer, nullptr);
  }
  char* copy = static_cast<char*>(malloc(length + 1));
  if (!copy) {
    errno = ENOMEM;
    return 0.0;
  }
  memcpy(copy, begin, length);
  copy[length] = '\0';
  const double value = strtod(copy, nullptr);
  free(copy);
  return value;
}

}  // namespace

double field_strtod(const char* begin, const char* end) {
  const size_t length = static_cast<size_t>(end - begin);
  if (length == 0) return 0.0;  // strtod("") converts nothing: +0.0
  if (!kExactPathAvailable) return strtod_of_copy(begin, length);

  const char* p = begin;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;

  // [sign] digits [. digits]: the digits as one integer, and how many of them
  // follow the point (-1 while no point was seen).
  uint64_t mantissa = 0;
  int significant = 0;
  int fraction = -1;
  bool any_digit = false;
  for (; p < end; ++p) {
    const unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(*p)) - '0';
    if (digit <= 9) {
      mantissa = mantissa * 10 + digit;
      significant += mantissa != 0;  // leading zeros are not significant
      fraction += fraction >= 0;
      any_digit = true;
      if (significant > kMaxSignificantDigits || fraction > kMaxFractionDigits)
        return strtod_of_copy(begin, length);
    } else if (*p == '.' && fraction < 0) {
      fraction = 0;
    } else {
      break;
    }
  }
  // Nothing converted (blanks, "inf", "nan", a lone sign or point), or a
  // character that may carry the number on: an exponent, or the x of "0x".
  if (!any_digit) return strtod_of_copy(begin, length);
  if (p < end && (*p == 'e' || *p == 'E' || *p == 'x' || *p == 'X')) return strtod_of_copy(begin, length);

  // Both conversions are exact; the sign goes on before the one rounding
  // division, so that it rounds as strtod does in every rounding mode, and
  // "-0" stays -0.0.
  double value = static_cast<double>(static_cast<int64_t>(mantissa));
  if (negative) value = -value;
  if (fraction > 0) value /= kExactPowersOfTen[fraction];
  return value;
}
