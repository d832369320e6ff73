// GPS interface records, callbacks and constants (module id "gps").
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "host/hardware.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GPS_HARDWARE_MODULE_ID "gps"
// Length of sv_list, and also the bit width of the three masks in GpsSvStatus.
#define GPS_MAX_SVS 32

// Milliseconds since 1970-01-01 00:00 UTC.
typedef int64_t GpsUtcTime;

// Bits that say which GpsLocation fields hold a value: position with altitude is 0x0001 | 0x0002 =
// 0x0003. A field whose bit is clear is not to be relied on.
typedef uint16_t GpsLocationFlags;
#define GPS_LOCATION_HAS_LAT_LONG 0x0001
#define GPS_LOCATION_HAS_ALTITUDE 0x0002
#define GPS_LOCATION_HAS_SPEED 0x0004
#define GPS_LOCATION_HAS_BEARING 0x0008
#define GPS_LOCATION_HAS_ACCURACY 0x0010

typedef uint16_t GpsStatusValue;
#define GPS_STATUS_NONE 0
#define GPS_STATUS_SESSION_BEGIN 1
#define GPS_STATUS_SESSION_END 2
#define GPS_STATUS_ENGINE_ON 3
#define GPS_STATUS_ENGINE_OFF 4

typedef uint32_t GpsPositionMode;
#define GPS_POSITION_MODE_STANDALONE 0
#define GPS_POSITION_MODE_MS_BASED 1
#define GPS_POSITION_MODE_MS_ASSISTED 2

typedef uint32_t GpsPositionRecurrence;
#define GPS_POSITION_RECURRENCE_PERIODIC 0
#define GPS_POSITION_RECURRENCE_SINGLE 1

// Bits joined into the one argument of set_capabilities_cb: scheduling with single shot is
// 0x0000001 | 0x0000008 = 0x0000009.
#define GPS_CAPABILITY_SCHEDULING 0x0000001
#define GPS_CAPABILITY_MSB 0x0000002
#define GPS_CAPABILITY_MSA 0x0000004
#define GPS_CAPABILITY_SINGLE_SHOT 0x0000008
#define GPS_CAPABILITY_ON_DEMAND_TIME 0x0000010

typedef uint16_t GpsAidingData;

// The field order is a binary layout shared by module and host. On 32-bit ARM the flags end at
// byte 6 and two bytes of padding bring latitude to 8; the three floats end at 44 and four more
// bytes bring timestamp to 48.
typedef struct GpsLocation {
  size_t size;
  uint16_t flags;
  double latitude;
  double longitude;
  double altitude;
  float speed;
  float bearing;
  float accuracy;
  GpsUtcTime timestamp;
} GpsLocation;

typedef struct GpsStatus {
  size_t size;
  GpsStatusValue status;
} GpsStatus;

typedef struct GpsSvInfo {
  size_t size;
  int prn;
  float snr;
  float elevation;
  float azimuth;
} GpsSvInfo;

typedef struct GpsSvStatus {
  size_t size;
  int num_svs;
  GpsSvInfo sv_list[GPS_MAX_SVS];
  uint32_t ephemeris_mask;
  uint32_t almanac_mask;
  uint32_t used_in_fix_mask;
} GpsSvStatus;

typedef void (*gps_location_callback)(GpsLocation* location);
typedef void (*gps_status_callback)(GpsStatus* status);
typedef void (*gps_sv_status_callback)(GpsSvStatus* sv_info);
typedef void (*gps_nmea_callback)(GpsUtcTime timestamp, const char* nmea, int length);
typedef void (*gps_set_capabilities)(uint32_t capabilities);
typedef void (*gps_acquire_wakelock)(void);
typedef void (*gps_release_wakelock)(void);
// start returns nothing, unlike the routine pthread_create takes, so a host that uses
// pthread_create has to wrap it. The pthread_t returned lets the caller join the thread.
typedef pthread_t (*gps_create_thread)(const char* name, void (*start)(void*), void* arg);
typedef void (*gps_request_utc_time)(void);

// No callback is handed a host context pointer, so the host has to reach its own state through
// globals or the like.
typedef struct GpsCallbacks {
  size_t size;
  gps_location_callback location_cb;
  gps_status_callback status_cb;
  gps_sv_status_callback sv_status_cb;
  gps_nmea_callback nmea_cb;
  gps_set_capabilities set_capabilities_cb;
  gps_acquire_wakelock acquire_wakelock_cb;
  gps_release_wakelock release_wakelock_cb;
  gps_create_thread create_thread_cb;
  gps_request_utc_time request_utc_time_cb;
} GpsCallbacks;

typedef struct GpsInterface {
  size_t size;
  int (*init)(GpsCallbacks* callbacks);
  int (*start)(void);
  int (*stop)(void);
  void (*cleanup)(void);
  int (*inject_time)(GpsUtcTime time, int64_t timeReference, int uncertainty);
  int (*inject_location)(double latitude, double longitude, float accuracy);
  void (*delete_aiding_data)(GpsAidingData flags);
  int (*set_position_mode)(GpsPositionMode mode, GpsPositionRecurrence recurrence,
                           uint32_t min_interval, uint32_t preferred_accuracy,
                           uint32_t preferred_time);
  const void* (*get_extension)(const char* name);
} GpsInterface;

typedef struct gps_device_t {
  // Must stay the first member: a pointer to it is then also the address of the whole gps_device_t
  // and can be cast back.
  struct hw_device_t common;
  const GpsInterface* (*get_gps_interface)(struct gps_device_t* dev);
} gps_device_t;

#ifdef __cplusplus
}
#endif

#if defined(__arm__) && defined(__cplusplus)
// Checked only on 32-bit ARM, where size_t and pointers take 4 bytes; 64-bit widths would change
// these sizes.
static_assert(sizeof(GpsLocation) == 56, "GpsLocation layout");
static_assert(offsetof(GpsLocation, latitude) == 8, "GpsLocation layout");
static_assert(offsetof(GpsLocation, timestamp) == 48, "GpsLocation layout");
static_assert(sizeof(GpsStatus) == 8, "GpsStatus layout");
static_assert(sizeof(GpsSvInfo) == 20, "GpsSvInfo layout");
// size and num_svs, 32 entries of 20 bytes and three 4-byte masks: 8 + 640 + 12 = 660.
static_assert(sizeof(GpsSvStatus) == 660, "GpsSvStatus layout");
// One size and nine function pointers make ten 4-byte words; GpsInterface adds up the same way.
static_assert(sizeof(GpsCallbacks) == 40, "GpsCallbacks layout");
static_assert(sizeof(GpsInterface) == 40, "GpsInterface layout");
static_assert(sizeof(gps_device_t) == 68, "gps_device_t layout");
#endif
