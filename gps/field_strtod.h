// The value of one decimal field of a received line, exactly as strtod
// reads it, without a copy for the forms receivers send.
//
// Not exported from the module. Nothing here allocates, except for a field
// longer than any line can hold (see below).
#pragma once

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
