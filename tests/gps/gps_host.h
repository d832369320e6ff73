// A test host for the GPS module: loads gps.kestrelm through the loader,
// opens the device, takes its GpsInterface, and supplies a GpsCallbacks
// record whose callbacks copy what they receive, note the thread they run on
// and can be held back (a slow or stuck host).
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "gps/gps_engine.h"
#include "host/gps.h"
#include "host/hardware.h"

namespace gps_test {

constexpr char kTag[] = "libkestrel-gps";

// One call of a host callback, with a copy of what it was lent.
struct Delivery {
  enum Kind { Status, SvStatus, Location, Nmea } kind = Status;
  GpsStatus status{};
  GpsSvStatus sv{};
  GpsLocation fix{};
  GpsUtcTime timestamp = 0;
  std::string sentence;
  bool onCallbackThread = false;  // called on the thread create_thread_cb started
  bool changedDuringCall = false; // the lent record changed while the call held it
};

// Which callbacks the record carries.
enum Which : unsigned {
  kLocation = 1, kStatus = 2, kSvStatus = 4, kNmea = 8, kCapabilities = 16, kThread = 32,
  kAll = 63,
};

class GpsHost {
 public:
  // Loads the module and takes its interface (test failures when that fails).
  GpsHost();
  // Cleans up (which joins the callback thread) when one was started.
  ~GpsHost();
  GpsHost(const GpsHost&) = delete;
  GpsHost& operator=(const GpsHost&) = delete;

  const hw_module_t* module() const { return module_; }
  gps_device_t* device() const { return device_; }
  const GpsInterface* gps() const { return gps_; }
  // The module's exported engine state and reader functions.
  gps_engine_state* state() const { return state_; }
  void feed(const std::string& bytes);  // through nmea_reader_addc, on the calling thread

  GpsCallbacks callbacks(unsigned which = kAll) const;
  int init(unsigned which = kAll);

  // Callbacks wait while held (the host is stuck); release lets them go.
  void hold();
  void release();
  // Each callback sleeps this long before it returns (a slow host).
  void setDelay(std::chrono::milliseconds delay) { delay_ms_ = static_cast<int>(delay.count()); }

  std::vector<Delivery> deliveries() const;
  std::vector<Delivery> deliveries(Delivery::Kind kind) const;
  // Waits until `pred` holds over the deliveries so far, or `timeout`.
  bool waitFor(const std::function<bool(const std::vector<Delivery>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool waitForCount(Delivery::Kind kind, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clearDeliveries();

  // What the host saw besides deliveries, in order ("capabilities 3",
  // "thread kestrel_main_thread").
  std::vector<std::string> events() const;
  int threadsCreated() const;
  // The body given to create_thread_cb has returned.
  bool callbackThreadReturned() const { return thread_returned_.load(); }
  // Waits for the body given to create_thread_cb to return (the module's
  // cleanup joins the thread: the host creates it joinable) and for its
  // task to leave the process's task list.
  bool joinCallbackThread(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  static GpsHost* current();
  static void onLocation(GpsLocation* fix);
  static void onStatus(GpsStatus* status);
  static void onSvStatus(GpsSvStatus* sv);
  static void onNmea(GpsUtcTime timestamp, const char* nmea, int length);
  static void onCapabilities(uint32_t capabilities);
  static pthread_t onCreateThread(const char* name, void (*start)(void*), void* arg);
  static void* trampoline(void* arg);

  // Waits while held, then sleeps the delay; true when `same` held throughout.
  void pause();
  void record(Delivery d);

  const hw_module_t* module_ = nullptr;
  gps_device_t* device_ = nullptr;
  const GpsInterface* gps_ = nullptr;
  gps_engine_state* state_ = nullptr;
  void (*addc_)(nmea_reader*, int) = nullptr;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
  std::vector<std::string> events_;
  bool held_ = false;
  std::atomic<int> delay_ms_{0};
  bool thread_created_ = false;
  pthread_t thread_{};
  std::atomic<bool> thread_returned_{false};
  std::atomic<pid_t> thread_tid_{0};
  int threads_created_ = 0;
};

// Lines as a receiver sends them, CR LF at the end of each.
std::string lines(const std::vector<std::string>& sentences);

// Milliseconds since the epoch now.
int64_t nowMs();

}  // namespace gps_test
