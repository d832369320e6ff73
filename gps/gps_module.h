// The GPS module's face towards the host: the module record HMI, the open
// method, the GpsInterface table and its operations other than start and
// stop (gps/gps_port.h). All run on host threads.
#pragma once

#include <stdint.h>

#include "host/gps.h"
#include "host/hardware.h"

#ifdef __cplusplus
extern "C" {
#endif

// Returns the module's GpsInterface; the device is not used. Logs
// "kestrel_gps_get_hardware_interface" at debug priority.
KESTREL_EXPORT const GpsInterface* kestrel_get_gps_interface(struct gps_device_t* dev);

// Returns the same GpsInterface. Logs "gps_get_hardware_interface".
KESTREL_EXPORT const GpsInterface* gps_get_hardware_interface(void);

#ifdef __cplusplus
}
#endif

// The module's open method: stores a new zero-filled gps_device_t, owned by
// the host and never released (it has no close), in *device and returns 0.
// Returns -1, storing nothing, when `module` is null or the record cannot be
// allocated (both logged). `id` is not looked at.
int kestrel_open_gps(const hw_module_t* module, const char* id, hw_device_t** device);

// Starts the engine: calls set_capabilities_cb with scheduling and MS-based
// (3) on the calling thread, ends navigation still running from an earlier
// init (without a status), starts the engine state afresh, opens the
// request channel, starts the callback thread through create_thread_cb and
// hands the location, satellite-status and NMEA callbacks to the reader,
// which delivers the latest data to each. Returns 0; -1 when `callbacks` is
// null or the channel cannot be opened (both logged; nothing started then).
int kestrel_gps_init(GpsCallbacks* callbacks);

// Ends the callback thread after it has delivered every request posted before
// and closes the request channel. Navigation is not stopped. No result.
void kestrel_gps_cleanup(void);

// Logs the GPS week and the second of the week of `time` (ms since the epoch,
// UTC) as the text "AT*E2GPSTIME=<second>,<week>\r". Returns 0. A time that
// cannot be broken down on this platform is logged as an error instead.
int kestrel_gps_inject_time(GpsUtcTime time, int64_t time_reference, int uncertainty);

// Only logged. Return 0.
int kestrel_gps_inject_location(double latitude, double longitude, float accuracy);
void kestrel_gps_delete_aiding_data(GpsAidingData flags);
int kestrel_gps_set_position_mode(GpsPositionMode mode, GpsPositionRecurrence recurrence,
                                  uint32_t min_interval, uint32_t preferred_accuracy,
                                  uint32_t preferred_time);

// Returns null for every name (the module offers no extension); logs the query.
const void* kestrel_gps_get_extension(const char* name);

// Days of the date (day of month, month index 0 for January, years since
// 1900) on a reduced Julian day count; 1980-01-06 gives 44244. Pure.
int64_t reduced_julian_day(int day, int month_index, int years_since_1900);
