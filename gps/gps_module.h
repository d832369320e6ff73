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
// init (without a status) and the request channel of an earlier init that
// was not cleaned up (after it has delivered what it holds), starts the
// engine state afresh, opens the request channel, which starts the callback
// thread through create_thread_cb, and hands the location, satellite-status
// and NMEA callbacks to the reader, which delivers the latest data to each.
// Returns 0; -1 when `callbacks` is null, or create_thread_cb is null or
// returns 0, or the channel's descriptors cannot be had (each logged in one
// line; nothing is left running or open then).
int kestrel_gps_init(GpsCallbacks* callbacks);

// Ends the callback thread after it has delivered every request posted before
// and closes the request channel; returns at once when none is open (after a
// failed init, or when the thread ended on its own). Navigation is not
// stopped. No result.
void kestrel_gps_cleanup(void);

// Logs the GPS week and the second of the week of `time` (ms since the epoch,
// UTC, any value) as the text "AT*E2GPSTIME=<second>,<week>\r": the days
// since 1980-01-06 divided by 7 (truncated toward zero) give the week, and
// the days left over (negative before that date) times 86400 plus the
// second of the day give the second. Returns 0.
int kestrel_gps_inject_time(GpsUtcTime time, int64_t time_reference, int uncertainty);

// Only logged. Return 0.
int kestrel_gps_inject_location(double latitude, double longitude, float accuracy);
void kestrel_gps_delete_aiding_data(GpsAidingData flags);
int kestrel_gps_set_position_mode(GpsPositionMode mode, GpsPositionRecurrence recurrence,
                                  uint32_t min_interval, uint32_t preferred_accuracy,
                                  uint32_t preferred_time);

// Returns null for every name (the module offers no extension); logs the query.
const void* kestrel_gps_get_extension(const char* name);
