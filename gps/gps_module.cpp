#include "gps/gps_module.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gps/gps_engine.h"
#include "gps/gps_internal.h"
#include "gps/gps_port.h"
#include "gps/nmea_reader.h"

namespace {

// 1980-01-06, the first day of GPS week 0, in days since 1970-01-01.
constexpr int64_t kGpsEpochDay = 3657;
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kDaysPerWeek = 7;
constexpr int64_t kMillisPerSecond = 1000;
// The time text is formatted into a zeroed buffer of 100 bytes, at most 98
// of them written.
constexpr size_t kTimeTextBytes = 100;
constexpr size_t kTimeTextLimit = 98;

constexpr uint32_t kCapabilities = GPS_CAPABILITY_SCHEDULING | GPS_CAPABILITY_MSB;

constexpr const char* kModeNames[] = {
    "GPS_POSITION_MODE_STANDALONE",
    "GPS_POSITION_MODE_MS_BASED",
    "GPS_POSITION_MODE_MS_ASSISTED",
};

const GpsInterface kestrel_gps_interface = {
    sizeof(GpsInterface),
    kestrel_gps_init,
    kestrel_gps_start,
    kestrel_gps_stop,
    kestrel_gps_cleanup,
    kestrel_gps_inject_time,
    kestrel_gps_inject_location,
    kestrel_gps_delete_aiding_data,
    kestrel_gps_set_position_mode,
    kestrel_gps_get_extension,
};

hw_module_methods_t gps_module_methods = {kestrel_open_gps};

}  // namespace

extern "C" {

KESTREL_EXPORT hw_module_t HMI = {
    HARDWARE_MODULE_TAG,
    1,  // module_api_version
    0,  // hal_api_version
    GPS_HARDWARE_MODULE_ID,
    "Kesterel GPS",
    "BRIGHTMOOR",
    &gps_module_methods,
    nullptr,
    {},
};

const GpsInterface* kestrel_get_gps_interface(struct gps_device_t* /*dev*/) {
  GPS_LOGD("kestrel_gps_get_hardware_interface");
  return &kestrel_gps_interface;
}

const GpsInterface* gps_get_hardware_interface(void) {
  GPS_LOGD("gps_get_hardware_interface");
  return &kestrel_gps_interface;
}

}  // extern "C"

int kestrel_open_gps(const hw_module_t* module, const char* /*id*/, hw_device_t** device) {
  if (!module) {
    GPS_LOGE("%s: module null", __func__);
    return -1;
  }
  // Plain calloc: the host owns the record, and nothing ever frees it.
  auto* dev = static_cast<gps_device_t*>(calloc(1, sizeof(gps_device_t)));
  if (!dev) {
    GPS_LOGE("%s: malloc fail", __func__);
    return -1;
  }
  dev->common.tag = HARDWARE_DEVICE_TAG;
  dev->common.version = 0;
  dev->common.module = const_cast<hw_module_t*>(module);
  dev->get_gps_interface = kestrel_get_gps_interface;
  *device = &dev->common;
  return 0;
}

int kestrel_gps_init(GpsCallbacks* callbacks) {
  if (!callbacks) {
    GPS_LOGE("%s, callbacks null", __func__);
    return -1;
  }
  if (callbacks->set_capabilities_cb) {
    callbacks->set_capabilities_cb(kCapabilities);
  } else {
    GPS_LOGE("%s capabilities_cb is null", __func__);
  }

  // A reader thread left running by an earlier init (cleanup does not stop
  // navigation) would go on feeding the reader about to be reset.
  gps_navigation_end();
  // An init without cleanup since the last one: that channel is ended
  // first, delivering what it holds, so that no thread or descriptor of it
  // is left behind.
  gps_request_channel.end();
  memset(&state, 0, sizeof state);
  state.request_fds[0] = -1;
  state.request_fds[1] = -1;
  state.port_fd = -1;  // zero would be a real descriptor for stop to close
  state.reader_stop_fd = -1;
  state.gps_status.size = sizeof(GpsStatus);
  nmea_reader_init(&state.reader);

  state.status_cb = callbacks->status_cb;
  state.create_thread_cb = callbacks->create_thread_cb;
  if (gps_request_channel.open(state.create_thread_cb) != 0) return -1;

  state.reader.post_request = gps_post_request;
  nmea_reader_set_callbacks(&state.reader, callbacks);
  return 0;
}

void kestrel_gps_cleanup(void) {
  gps_request_channel.end();
  GPS_LOGD("Cleaning up gps ctrl.");
}

int kestrel_gps_inject_time(GpsUtcTime time, int64_t /*time_reference*/, int /*uncertainty*/) {
  GPS_LOGD("%s: enter", __func__);
  // Whole seconds, truncated toward zero, then whole days since 1970-01-01
  // rounded down and the second of that day: 64-bit arithmetic on the
  // proleptic Gregorian calendar, which holds any GpsUtcTime on every build.
  const int64_t seconds = time / kMillisPerSecond;
  int64_t days = seconds / kSecondsPerDay;
  int64_t second_of_day = seconds % kSecondsPerDay;
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    --days;
  }
  // Before week 0 the division truncates toward zero: the week counts down
  // from 0 and the days left over are negative.
  const int64_t gps_days = days - kGpsEpochDay;
  const int64_t week = gps_days / kDaysPerWeek;
  const int64_t second_of_week = (gps_days % kDaysPerWeek) * kSecondsPerDay + second_of_day;
  char text[kTimeTextBytes] = {};
  snprintf(text, kTimeTextLimit, "AT*E2GPSTIME=%" PRId64 ",%" PRId64 "\r", second_of_week, week);
  GPS_LOGD("%s", text);
  GPS_LOGD("%s: exit 0", __func__);
  return 0;
}

int kestrel_gps_inject_location(double latitude, double longitude, float accuracy) {
  GPS_LOGD("%s: lat = %f , lon = %f , acc = %f", __func__, latitude, longitude,
           static_cast<double>(accuracy));
  return 0;
}

void kestrel_gps_delete_aiding_data(GpsAidingData /*flags*/) { GPS_LOGD("%s", __func__); }

int kestrel_gps_set_position_mode(GpsPositionMode mode, GpsPositionRecurrence /*recurrence*/,
                                  uint32_t min_interval, uint32_t /*preferred_accuracy*/,
                                  uint32_t preferred_time) {
  const char* name = mode < sizeof kModeNames / sizeof kModeNames[0] ? kModeNames[mode] : "UNKNOWN MODE";
  GPS_LOGD("%s:enter  %s min_interval = %d pref=%d", __func__, name, static_cast<int>(min_interval),
           static_cast<int>(preferred_time));
  if (mode == GPS_POSITION_MODE_MS_BASED) GPS_LOGE("MS_BASED mode setting SUPL");
  if (mode == GPS_POSITION_MODE_MS_ASSISTED) GPS_LOGE("MS_ASSISTED mode setting SUPL");
  GPS_LOGD("%s: exit 0", __func__);
  return 0;
}

const void* kestrel_gps_get_extension(const char* name) {
  // printf's %s is undefined for a null pointer; the platform prints "(null)".
  GPS_LOGD("%s: enter name=%s", __func__, name ? name : "(null)");
  if (name) GPS_LOGD("%s, querying %s", __func__, name);
  return nullptr;
}
