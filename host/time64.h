// 64-bit calendar time, for a platform whose time_t is 32 bits.
#pragma once

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int64_t time64_t;

// Seconds since 1970-01-01 00:00:00 UTC of the broken-down UTC time `tm`.
// Out-of-range fields are carried into the next larger field as timegm does;
// `tm` itself is not changed. Valid far before 1970 and after 2038.
time64_t timegm64(const struct tm* tm);

#ifdef __cplusplus
}
#endif
