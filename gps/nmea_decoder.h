// Decoding one completed NMEA line into the reader's fix, date and satellite
// status (GGA, GSA, GLL, RMC, GSV and VTG), on the reader thread.
//
// None of these names is exported from the module. Nothing here allocates.
#pragma once

#include <stdint.h>

#include "gps/nmea_reader.h"
#include "gps/nmea_tokenizer.h"

// One knot in metres per second.
constexpr double kMetresPerSecondPerKnot = 0.514444;

// Decodes r->line (r->line_length characters ending in a line feed), then
// runs the announce step, except for a line of 8 characters or fewer or one
// whose sentence identifier is shorter than 5 characters (both logged and
// dropped). No result.
void nmea_reader_parse_line(nmea_reader* r);

// Returns the token's decimal digits as a number, 0 for an empty token, and
// -1 when any character is not a digit or the value does not fit in 32 bits.
int32_t parse_decimal_int(nmea_token tok);

// Returns strtod of the token (leading blanks and a sign accepted, stops at
// the first unfit character); 0.0 for an empty or non-numeric token and for
// one longer than 15 characters.
double parse_decimal_float(nmea_token tok);

// Returns the decimal degrees of a ddmm.mmmm (or dddmm.mmmm) token, or NaN
// when its value is too large to hold its whole degrees in an integer.
double degrees_from_ddmm(nmea_token tok);

// Stores the latitude and longitude (south and west negative) in r->fix and
// sets GPS_LOCATION_HAS_LAT_LONG. A hemisphere is the first character of its
// field. Returns 0 when the fix was updated; -1, changing nothing, when a
// token is shorter than 6 characters (logged) or too large to convert.
int nmea_reader_update_latlong(nmea_reader* r, nmea_token latitude, char lat_hemi,
                               nmea_token longitude, char lon_hemi);
