// The value of one decimal field of a received line, exactly as strtod
// reads it, without a copy for the forms receivers send.
//
// Not exported from the module. Nothing here allocates, except for a field
// longer than any line can hold (see below).
#pragma once

#include <float.h>

// 1 where this build converts plain decimals itself (see field_strtod), 0
// where every field goes to strtod. The exact path needs IEEE 754 doubles
// (binary64, with infinities, quiet NaNs and subnormals: what
// std::numeric_limits<double>::is_iec559 reports, read here from the
// compiler's own predefined macros, as the platform's C++ headers have no
// <limits>), evaluated in double precision: with wider intermediates (x87,
// FLT_EVAL_METHOD 2) or -ffast-math the quotient could be rounded twice or
// not at all. __STDC_IEC_559__ is no help: it is the C library's claim
// (the GNU one's <stdc-predef.h>), not the compiler's, and absent where a
// library does not make it.
#if FLT_RADIX == 2 && DBL_MANT_DIG == 53 && DBL_MAX_EXP == 1024 && DBL_MIN_EXP == -1021 && \
    __DBL_HAS_INFINITY__ && __DBL_HAS_QUIET_NAN__ && __DBL_HAS_DENORM__ &&                  \
    (FLT_EVAL_METHOD == 0 || FLT_EVAL_METHOD == 1) && !defined(__FAST_MATH__)
#define FIELD_STRTOD_EXACT_PATH 1
#else
#define FIELD_STRTOD_EXACT_PATH 0
#endif

// Returns what strtod returns for the characters [begin, end) followed by a
// NUL byte: the same double, bit for bit, with errno left as strtod leaves
// it. So leading blanks and a sign are accepted, conversion stops at the
// first character that does not fit (an embedded NUL included), an empty or
// non-numeric field gives 0.0, and "inf", "nan" and hexadecimal forms are
// read as strtod reads them, in the current rounding mode. The decimal point
// is ".", as in the "C" locale, the only one the platform's C library has.
//
// Reads no byte outside [begin, end); begin == end (both may be null) is
// the empty field. Cannot fail, except that a field longer than 255
// characters is copied to the heap, and when that copy cannot be made the
// result is 0.0 with errno ENOMEM.
//
// A plain decimal of at most 15 significant digits and at most 22 digits
// after the point ("4807.038", "-0.5", "5.", ".25") is converted here in
// one exact division; everything else goes to strtod itself.
double field_strtod(const char* begin, const char* end);
