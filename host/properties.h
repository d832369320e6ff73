// System properties.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92  // value plus its terminating NUL

// Copies the value of `key`, or `default_value` when it is unset (or "" when
// that is NULL), into `value`, a buffer of PROPERTY_VALUE_MAX bytes, and
// returns the number of characters copied, without the NUL.
int property_get(const char* key, char* value, const char* default_value);

// Sets `key` to `value`. Returns 0, or -1 when the key or the value is too long
// or NULL.
int property_set(const char* key, const char* value);

#ifdef __cplusplus
}
#endif
