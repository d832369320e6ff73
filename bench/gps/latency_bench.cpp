// End-to-end cost of the GPS module as the host sees it: the time from the
// last byte of a sentence written to the receiver's terminal to the host's
// location callback (p50 and p99), and the CPU time the module's two threads
// use while the receiver is silent.
//
// The receiver is a pseudo-terminal opened here, named to the module through
// "ro.kernel.android.gps" (this machine has no /dev/ttyGPS), so no preload is
// needed:
//   cmake -S . -B build/bench -G Ninja -DKESTREL_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench --target gps_latency_bench
//   build/bench/bench/gps/gps_latency_bench
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "gps/gps_engine.h"
#include "host/gps.h"
#include "host/hardware.h"
#include "host/log.h"
#include "host/properties.h"
#include "host/standin/standin.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_mutex;
std::condition_variable g_fix;
uint64_t g_fixes = 0;
Clock::time_point g_fix_time;
pthread_t g_callback_thread{};

void onLocation(GpsLocation*) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_fixes;
  g_fix_time = now;
  g_fix.notify_all();
}
void onStatus(GpsStatus*) {}
void onSvStatus(GpsSvStatus*) {}
void onNmea(GpsUtcTime, const char*, int) {}
void onCapabilities(uint32_t) {}

struct Start {
  void (*start)(void*);
  void* arg;
};
void* trampoline(void* p) {
  Start s = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  s.start(s.arg);
  return nullptr;
}
pthread_t onCreateThread(const char*, void (*start)(void*), void* arg) {
  pthread_t t{};
  pthread_create(&t, nullptr, trampoline, new Start{start, arg});
  g_callback_thread = t;
  return t;
}

// The module, started on a pseudo-terminal, for the whole run.
struct Receiver {
  const GpsInterface* gps = nullptr;
  gps_engine_state* state = nullptr;
  int master = -1;
  bool ok = false;

  Receiver() {
    standin::set_log_min_priority(ANDROID_LOG_ERROR);  // no tracing on stderr
    struct stat st;
    if (lstat("/dev/ttyGPS", &st) == 0) {
      fprintf(stderr, "/dev/ttyGPS exists on this machine; the benchmark needs the fallback\n");
      return;
    }
    int slave = -1;
    char name[64] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
    close(slave);  // the module opens it by name
    property_set("ro.hardware", "kestrelm");
    property_set("ro.kernel.android.gps", name);
    const hw_module_t* module = nullptr;
    if (hw_get_module(GPS_HARDWARE_MODULE_ID, &module) != 0) return;
    hw_device_t* dev = nullptr;
    if (module->methods->open(module, GPS_HARDWARE_MODULE_ID, &dev) != 0) return;
    auto* gps_dev = reinterpret_cast<gps_device_t*>(dev);
    gps = gps_dev->get_gps_interface(gps_dev);
    state = static_cast<gps_engine_state*>(dlsym(module->dso, "state"));
    GpsCallbacks cb{};
    cb.size = sizeof cb;
    cb.location_cb = onLocation;
    cb.status_cb = onStatus;
    cb.sv_status_cb = onSvStatus;
    cb.nmea_cb = onNmea;
    cb.set_capabilities_cb = onCapabilities;
    cb.create_thread_cb = onCreateThread;
    if (gps->init(&cb) != 0 || gps->start() != 0 || !state || state->port_fd < 0) return;
    ok = true;
  }
  ~Receiver() {
    if (gps) {
      gps->stop();
      gps->cleanup();
    }
    if (master >= 0) close(master);
  }
  bool write(const std::string& s) const {
    return ::write(master, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }
};

Receiver& receiver() {
  static Receiver r;
  return r;
}

std::string rmcOf(int i) {
  char s[128];
  snprintf(s, sizeof s, "$GPRMC,%02d%02d%02d,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n",
           (i / 3600) % 24, (i / 60) % 60, i % 60);
  return s;
}
constexpr char kGsa[] = "$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39\r\n";

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// One receiver second: GSA, then RMC, whose line feed is timed to the fix.
void BM_LastByteToLocationCallback(benchmark::State& st) {
  Receiver& r = receiver();
  if (!r.ok) {
    st.SkipWithError("the module could not be started on a pseudo-terminal");
    return;
  }
  std::vector<double> latencies_us;
  int second = 0;
  for (auto _ : st) {
    const std::string rmc = rmcOf(second++);
    uint64_t before;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      before = g_fixes;
    }
    if (!r.write(kGsa) || !r.write(rmc.substr(0, rmc.size() - 1))) {
      st.SkipWithError("write to the terminal failed");
      return;
    }
    const Clock::time_point sent = Clock::now();
    r.write("\n");
    std::unique_lock<std::mutex> lock(g_mutex);
    if (!g_fix.wait_for(lock, std::chrono::seconds(5), [&] { return g_fixes > before; })) {
      st.SkipWithError("no fix within 5 s");
      return;
    }
    const double us = std::chrono::duration<double, std::micro>(g_fix_time - sent).count();
    latencies_us.push_back(us);
    st.SetIterationTime(us / 1e6);
  }
  st.counters["p50_us"] = percentile(latencies_us, 0.50);
  st.counters["p99_us"] = percentile(latencies_us, 0.99);
  st.counters["max_us"] = percentile(latencies_us, 1.0);
}
BENCHMARK(BM_LastByteToLocationCallback)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

double threadCpuSeconds(pthread_t t) {
  clockid_t clock;
  if (pthread_getcpuclockid(t, &clock) != 0) return -1;
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The receiver sends nothing for two seconds; the reader and callback threads
// wait in epoll and should use no CPU at all.
void BM_IdleReceiverCpu(benchmark::State& st) {
  Receiver& r = receiver();
  if (!r.ok) {
    st.SkipWithError("the module could not be started on a pseudo-terminal");
    return;
  }
  constexpr auto kIdle = std::chrono::seconds(2);
  double reader_s = 0, callback_s = 0;
  for (auto _ : st) {
    const double reader0 = threadCpuSeconds(r.state->reader_thread);
    const double callback0 = threadCpuSeconds(g_callback_thread);
    struct timespec idle = {static_cast<time_t>(kIdle.count()), 0};
    nanosleep(&idle, nullptr);
    reader_s += threadCpuSeconds(r.state->reader_thread) - reader0;
    callback_s += threadCpuSeconds(g_callback_thread) - callback0;
  }
  const double seconds = static_cast<double>(kIdle.count()) * static_cast<double>(st.iterations());
  st.counters["reader_cpu_us_per_s"] = reader_s * 1e6 / seconds;
  st.counters["callback_cpu_us_per_s"] = callback_s * 1e6 / seconds;
}
BENCHMARK(BM_IdleReceiverCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
