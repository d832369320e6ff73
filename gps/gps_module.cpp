#include "gps/gps_module.h"

#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "gps/gps_engine.h"
#include "gps/gps_internal.h"
#include "gps/gps_port.h"
#include "gps/nmea_reader.h"

namespace {

// 1980-01-06, the first day of GPS week 0, on the reduced Julian day count.
constexpr int64_t kGpsEpochReducedJulianDay = 44244;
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
  memset(&state, 0, sizeof state);
  state.port_fd = -1;  // zero would be a real descriptor for stop to close
  state.reader_stop_fd = -1;
  state.gps_status.size = sizeof(GpsStatus);
  nmea_reader_init(&state.reader);

  if (gps_channel_open() != 0) return -1;
  state.status_cb = callbacks->status_cb;
  state.create_thread_cb = callbacks->create_thread_cb;
  state.callback_thread =
      state.create_thread_cb("kestrel_main_thread", callback_thread_main, nullptr);

  state.reader.post_request = gps_post_request;
  nmea_reader_set_callbacks(&state.reader, callbacks);
  return 0;
}

void kestrel_gps_cleanup(void) {
  gps_channel_close();
  GPS_LOGD("Cleaning up gps ctrl.");
}

int64_t reduced_julian_day(int day, int month_index, int years_since_1900) {
  const double y = static_cast<double>(years_since_1900) + 1900.0;
  const double a = static_cast<double>((static_cast<int64_t>(month_index) + 10) / 12);
  const double jd = 367.0 * y - floor(7.0 * (y + a) / 4.0) -
                    floor(3.0 * (floor((y + a - 1.0) / 100.0) + 1.0) / 4.0) +
                    static_cast<double>((275 * (static_cast<int64_t>(month_index) + 1)) / 9) +
                    static_cast<double>(day) + 1721028.0 - 2400000.0;
  return static_cast<int64_t>(jd);
}

int kestrel_gps_inject_time(GpsUtcTime time, int64_t /*time_reference*/, int /*uncertainty*/) {
  GPS_LOGD("%s: enter", __func__);
  const int64_t seconds = time / kMillisPerSecond;
  const auto t = static_cast<time_t>(seconds);
  struct tm utc;
  // A 32-bit time_t cannot hold every GpsUtcTime; such a time is refused
  // rather than broken down from a wrapped value.
  if (static_cast<int64_t>(t) != seconds || !gmtime_r(&t, &utc)) {
    GPS_LOGE("%s: time %" PRId64 " ms cannot be broken down", __func__, time);
    return 0;
  }
  const int64_t days =
      reduced_julian_day(utc.tm_mday, utc.tm_mon, utc.tm_year) - kGpsEpochReducedJulianDay;
  const int64_t week = days / kDaysPerWeek;
  const int64_t second_of_week = (days % kDaysPerWeek) * kSecondsPerDay + utc.tm_hour * 3600 +
                                 utc.tm_min * 60 + utc.tm_sec;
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
