// Assembling the receiver's bytes into lines and announcing complete fixes.
//
// The reader never calls a host callback: it posts one-byte requests through
// its post_request hook, and the callback thread calls the host. All
// functions run on the reader thread, except nmea_reader_set_callbacks, which
// runs on the host's thread before the reader thread exists.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "host/gps.h"
#include "host/hardware.h"

#ifdef __cplusplus
extern "C" {
#endif

// Characters a line may hold, its line feed included; the buffer has one
// byte more, which the reader never writes.
#define NMEA_MAX_SIZE 83

// One-byte requests to the callback thread; the reader posts the middle three.
#define REQ_STATUS 0
#define REQ_SV_STATUS 2
#define REQ_LOCATION 3
#define REQ_NMEA 4
#define REQ_QUIT 6

typedef void (*nmea_post_request_fn)(int code);

typedef struct nmea_reader {
  int32_t line_length;   // characters stored in line, 0 to NMEA_MAX_SIZE
  int32_t discarding;    // set while the rest of an over-long line is skipped
  int32_t date_year;     // date of the last valid RMC sentence; -1 until then
  int32_t date_month;
  int32_t date_day;
  GpsLocation fix;       // the fix being assembled and delivered
  GpsSvStatus sv_status; // the satellite status being assembled and delivered
  int32_t sv_status_updated;  // sv_status has news to deliver
  gps_location_callback location_cb;  // host callbacks, each may be null
  gps_sv_status_callback sv_status_cb;
  gps_nmea_callback nmea_cb;
  nmea_post_request_fn post_request;  // posts a request code; set by the engine
  char line[NMEA_MAX_SIZE + 1];       // the line being assembled
  int32_t fix_ready;  // a position and an accuracy are both pending
} nmea_reader;

// GPS_LOCATION_HAS_* bits collected across lines until a fix is posted.
// Written by the reader thread (and by nmea_reader_set_callbacks on the
// host's thread before that thread exists). Zero when the module is loaded.
KESTREL_EXPORT extern uint16_t flags;

// Zeroes the whole record (callbacks and post_request null), then sets the
// date fields to -1 and the record sizes in fix and sv_status. No result.
KESTREL_EXPORT void nmea_reader_init(nmea_reader* r);

// Feeds one received character (a byte value), as nmea_reader_feed feeds
// that one byte. At each line feed (the value 10) the line is decoded and,
// when nmea_cb is present, REQ_NMEA is posted. Lines longer than
// NMEA_MAX_SIZE characters are dropped without a log. No result.
KESTREL_EXPORT void nmea_reader_addc(nmea_reader* r, int c);

// Logs s at debug priority, feeds its characters, then a line feed. No result.
KESTREL_EXPORT void nmea_reader_add(nmea_reader* r, const char* s);

// Takes over the location, satellite-status and NMEA callbacks of cb and
// posts the latest data to each one present (REQ_LOCATION, clearing flags;
// REQ_SV_STATUS, clearing sv_status_updated; REQ_NMEA). A null cb changes
// nothing. No result.
KESTREL_EXPORT void nmea_reader_set_callbacks(nmea_reader* r, const GpsCallbacks* cb);

#ifdef __cplusplus
}
#endif

// Feeds `size` received bytes (none when size is 0), with exactly the result
// of nmea_reader_addc fed them one at a time: the spans between line feeds
// are found with memchr and copied whole. The reader thread hands it every
// read. Not exported. No result.
void nmea_reader_feed(nmea_reader* r, const char* data, size_t size);

// The announce step, run by the decoder at the end of every line it decodes:
// latches fix_ready when a position and an accuracy are pending, posts
// REQ_LOCATION (or logs that no callback takes it) and then REQ_SV_STATUS.
void nmea_reader_announce(nmea_reader* r);
