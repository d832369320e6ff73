// The sensors module through the loader on the simulated board.
//
// Counters: "syscalls/event" is the poll and read calls the module makes on
// the polling thread per delivered event (the wake pipe and the input device
// both); "log/event" the lines it logs per event. Time is the polling
// thread's: wall time per event and its CPU time per event.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "host/log.h"
#include "host/properties.h"
#include "host/sensors.h"
#include "host/standin/standin.h"
#include "testbed/testbed.h"

namespace {

thread_local bool t_counting = false;
std::atomic<long> g_polls{0};
std::atomic<long> g_reads{0};
std::atomic<long> g_logLines{0};

template <typename Fn>
Fn nextDefinition(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The module's poll and read land here first (see CMakeLists.txt).
extern "C" __attribute__((visibility("default"))) int poll(struct pollfd* fds, nfds_t n,
                                                            int timeout) {
  static const auto next = nextDefinition<int (*)(struct pollfd*, nfds_t, int)>("poll");
  if (t_counting) ++g_polls;
  return next(fds, n, timeout);
}

extern "C" __attribute__((visibility("default"))) ssize_t read(int fd, void* buf, size_t count) {
  static const auto next = nextDefinition<ssize_t (*)(int, void*, size_t)>("read");
  if (t_counting) ++g_reads;
  return next(fd, buf, count);
}

namespace {

constexpr int kEventNumber = testbed::Board::kDefaultEventNumber;
constexpr int kRoomEvents = 16;  // what the host's poll thread asks for
// The board's pseudo-terminal may split a record with kilobytes queued; the
// writer stays this many samples ahead of the reader.
constexpr long kFloodAhead = 8;
constexpr auto kPeriod50Hz = std::chrono::milliseconds(20);

// One board and one open poll device for the whole program.
struct Bench {
  Bench() {
    board.accelerometerInput(kEventNumber);
    standin::set_log_min_priority(ANDROID_LOG_SILENT);
    standin::set_log_sink([](const standin::LogLine&) { ++g_logLines; });
    property_set("ro.hardware", "kestrelm");
    const hw_module_t* module = nullptr;
    if (hw_get_module(SENSORS_HARDWARE_MODULE_ID, &module) != 0) abort();
    hw_device_t* device = nullptr;
    if (module->methods->open(module, SENSORS_HARDWARE_POLL, &device) != 0) abort();
    dev = reinterpret_cast<sensors_poll_device_t*>(device);
  }
  ~Bench() { dev->common.close(&dev->common); }

  testbed::Board board;
  sensors_poll_device_t* dev = nullptr;
};

Bench& bench() {
  static Bench b;
  return b;
}

long threadCpuNanos() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1000000000L + t.tv_nsec;
}

void report(benchmark::State& state, long events, long cpuNanos) {
  state.SetItemsProcessed(events);
  const double n = events ? static_cast<double>(events) : 1.0;
  state.counters["syscalls/event"] = (g_polls.load() + g_reads.load()) / n;
  state.counters["polls/event"] = g_polls.load() / n;
  state.counters["reads/event"] = g_reads.load() / n;
  state.counters["log/event"] = g_logLines.load() / n;
  state.counters["pollCPU_ns/event"] = cpuNanos / n;
}

void resetCounters() {
  g_polls = 0;
  g_reads = 0;
  g_logLines = 0;
}

// Samples written by a thread of their own, either every `period` or as
// fast as the reader takes them (period zero).
class SampleWriter {
 public:
  SampleWriter(testbed::InputDevice& input, std::chrono::nanoseconds period,
               const std::atomic<long>& delivered)
      : thread_([this, &input, period, &delivered] {
          long i = 0;
          auto next = std::chrono::steady_clock::now();
          while (!stop_.load()) {
            if (period.count() > 0) {
              next += period;
              std::this_thread::sleep_until(next);
            } else if (i - delivered.load() >= kFloodAhead) {
              std::this_thread::yield();
              continue;
            }
            input.sample(static_cast<int32_t>(i % 512), 0, 256,
                         {static_cast<time_t>(i / 1000), static_cast<suseconds_t>(i % 1000)});
            ++i;
          }
        }) {}
  ~SampleWriter() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void deliver(benchmark::State& state, std::chrono::nanoseconds period) {
  Bench& b = bench();
  std::vector<sensors_event_t> room(kRoomEvents);
  std::atomic<long> delivered{0};
  SampleWriter writer(b.board.input(kEventNumber), period, delivered);
  resetCounters();
  const long cpuBefore = threadCpuNanos();
  t_counting = true;
  for (auto _ : state) {
    const int got = b.dev->poll(b.dev, room.data(), kRoomEvents);
    if (got <= 0) {
      state.SkipWithError("poll delivered nothing");
      break;
    }
    delivered += got;
  }
  t_counting = false;
  report(state, delivered.load(), threadCpuNanos() - cpuBefore);
  // Drain what the writer left, so the next benchmark starts clean.
}

void BM_DeliveredEvents_50Hz(benchmark::State& state) {
  deliver(state, std::chrono::duration_cast<std::chrono::nanoseconds>(kPeriod50Hz));
}
BENCHMARK(BM_DeliveredEvents_50Hz)->Iterations(100)->UseRealTime();

void BM_DeliveredEvents_Flood(benchmark::State& state) { deliver(state, std::chrono::nanoseconds(0)); }
BENCHMARK(BM_DeliveredEvents_Flood)->MinTime(2.0)->UseRealTime();

// A poll blocked on its own thread; each iteration times from `trigger` to
// the poll's return. With `switchOn`, the sensor is off while the poll
// blocks and the trigger switches it on before the device's first sample.
void pollReturnLatency(benchmark::State& state, bool switchOn) {
  Bench& b = bench();
  std::mutex mutex;
  std::condition_variable changed;
  long returns = 0;
  bool stop = false;
  std::chrono::steady_clock::time_point returnedAt;
  std::thread poller([&] {
    std::vector<sensors_event_t> room(kRoomEvents);
    for (;;) {
      b.dev->poll(b.dev, room.data(), kRoomEvents);
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard<std::mutex> lock(mutex);
      returnedAt = now;
      ++returns;
      changed.notify_all();
      if (stop) return;
    }
  });
  long i = 0;
  for (auto _ : state) {
    if (switchOn) b.dev->activate(b.dev, 0, 0);
    // Let the poller reach its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    long before;
    {
      std::lock_guard<std::mutex> lock(mutex);
      before = returns;
    }
    const auto start = std::chrono::steady_clock::now();
    if (switchOn) b.dev->activate(b.dev, 0, 1);
    b.board.input(kEventNumber).sample(1, 2, 3, {static_cast<time_t>(++i), 0});
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return returns > before; });
    state.SetIterationTime(std::chrono::duration<double>(returnedAt - start).count());
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  b.dev->activate(b.dev, 0, 1);
  b.board.input(kEventNumber).sample(0, 0, 0, {0, 0});
  poller.join();
}

// The host switches the sensor on; the device's first sample follows.
void BM_ActivateToPollReturn(benchmark::State& state) { pollReturnLatency(state, true); }
BENCHMARK(BM_ActivateToPollReturn)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same sample with the sensor on all along: the board's own share of
// the latency above.
void BM_SampleToPollReturn(benchmark::State& state) { pollReturnLatency(state, false); }
BENCHMARK(BM_SampleToPollReturn)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

// What activate itself costs on the calling thread: the attribute write and
// the wake byte (the sensor is switched off between iterations, untimed).
void BM_ActivateCall(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    state.PauseTiming();
    b.dev->activate(b.dev, 0, 0);
    state.ResumeTiming();
    b.dev->activate(b.dev, 0, 1);
  }
  // Drain the wake bytes: a poll with a sample ready returns at once.
  b.board.input(kEventNumber).sample(0, 0, 0, {0, 0});
  std::vector<sensors_event_t> room(kRoomEvents);
  b.dev->poll(b.dev, room.data(), kRoomEvents);
}
BENCHMARK(BM_ActivateCall)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
