// What kestrel-hal costs: formatting one event of each kind, a whole
// `kestrel-hal gps` run that waits on a silent receiver (the CPU it uses
// while idle should be next to nothing: it waits in ppoll, the module's
// threads in epoll), and how long the gpsd service's publish() holds the
// module's callback thread, with watchers and beside a flooding client,
// and how long a client waits to be served while a connect loop runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "hal/gpsd/service.h"
#include "hal/gpsd_json.h"
#include "hal/output.h"
#include "host/log.h"
#include "host/standin/standin.h"

extern char** environ;

namespace {

GpsLocation fix() {
  GpsLocation f{};
  f.size = sizeof f;
  f.flags = 0x1F;
  f.latitude = -37.784788333333331;
  f.longitude = 175.31489666666667;
  f.altitude = 59.9;
  f.speed = 0.35496637f;
  f.bearing = 181.39f;
  f.accuracy = 1.8f;
  f.timestamp = 1419995239000;
  return f;
}

GpsSvStatus satellites() {
  GpsSvStatus s{};
  s.size = sizeof s;
  s.num_svs = 12;
  for (int i = 0; i < 12; ++i) {
    s.sv_list[i] = {sizeof(GpsSvInfo), i * 2 + 1, 30.f + i, 10.f * i, 25.f * i};
  }
  s.used_in_fix_mask = 0x0F0F;
  return s;
}

sensors_event_t sample() {
  sensors_event_t e{};
  e.version = sizeof e;
  e.type = SENSOR_TYPE_ACCELEROMETER;
  e.timestamp = 1797309970118658000;
  e.data[0] = 0.766f;
  e.data[1] = -1.3408f;
  e.data[2] = 9.5768f;
  return e;
}

void BM_FixText(benchmark::State& state) {
  const GpsLocation f = fix();
  for (auto _ : state) benchmark::DoNotOptimize(kestrel_hal::fixText(f));
}
BENCHMARK(BM_FixText);

void BM_FixJson(benchmark::State& state) {
  const GpsLocation f = fix();
  for (auto _ : state) benchmark::DoNotOptimize(kestrel_hal::fixJson(f));
}
BENCHMARK(BM_FixJson);

void BM_SatellitesJson(benchmark::State& state) {
  const GpsSvStatus s = satellites();
  for (auto _ : state) benchmark::DoNotOptimize(kestrel_hal::svStatusJson(s));
}
BENCHMARK(BM_SatellitesJson);

void BM_NmeaJson(benchmark::State& state) {
  const std::string line = "$GPRMC,030719.000,A,3747.0873,S,17518.8938,E,0.69,181.39,311214,,,A*7D\r\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrel_hal::nmeaJson(0, line.data(), static_cast<int>(line.size())));
  }
}
BENCHMARK(BM_NmeaJson);

void BM_SensorEventText(benchmark::State& state) {
  const sensors_event_t e = sample();
  for (auto _ : state) benchmark::DoNotOptimize(kestrel_hal::sensorEventText(e));
}
BENCHMARK(BM_SensorEventText);

void BM_SensorEventJson(benchmark::State& state) {
  const sensors_event_t e = sample();
  for (auto _ : state) benchmark::DoNotOptimize(kestrel_hal::sensorEventJson(e));
}
BENCHMARK(BM_SensorEventJson);

// One `kestrel-hal gps --time 2` run on a pseudo-terminal that never sends
// a byte. Counters: the CPU the whole process used (user + system), in
// milliseconds, and its peak resident memory in KiB.
void BM_GpsRunIdleOnSilentReceiver(benchmark::State& state) {
  for (auto _ : state) {
    int master = -1, slave = -1;
    char name[64];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
      state.SkipWithError("openpty failed");
      return;
    }
    const std::string prop = std::string("ro.kernel.android.gps=") + name;
    std::vector<std::string> args = {KESTREL_HAL_PATH, "gps", "--time", "2", "--prop", prop};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, master);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      state.SkipWithError("cannot start kestrel-hal");
      close(master);
      close(slave);
      return;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    close(master);
    close(slave);
    const double cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    state.counters["cpu_ms"] = cpuMs;
    state.counters["max_rss_kib"] = static_cast<double>(usage.ru_maxrss);
    state.counters["exit_status"] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
}
BENCHMARK(BM_GpsRunIdleOnSilentReceiver)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- the gpsd service's publish() ----------------------------------------------

int connectTo(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Clients that watch with JSON and read everything, on a thread of their own.
class Watchers {
 public:
  Watchers(uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = connectTo(port);
      const std::string watch = "?WATCH={\"enable\":true,\"json\":true};";
      if (fd < 0 || send(fd, watch.data(), watch.size(), MSG_NOSIGNAL) < 0) continue;
      fds_.push_back({fd, POLLIN, 0});
    }
    thread_ = std::thread([this] {
      char buffer[65536];
      while (!stop_) {
        if (fds_.empty() || poll(fds_.data(), fds_.size(), 50) <= 0) {
          if (fds_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        for (pollfd& p : fds_) {
          if (p.revents != 0) recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        }
      }
    });
  }
  ~Watchers() {
    stop_ = true;
    thread_.join();
    for (const pollfd& p : fds_) close(p.fd);
  }
  size_t count() const { return fds_.size(); }

 private:
  std::vector<pollfd> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A client that watches, sends requests as fast as the socket takes them
// and never reads, connecting again each time the service closes it (its
// requests are answered as far as its output has room; the reports that
// find none close it).
class Flood {
 public:
  explicit Flood(uint16_t port) {
    thread_ = std::thread([this, port] {
      const std::string watch = "?WATCH={\"enable\":true,\"json\":true};";
      const std::string requests(65536, ';');
      while (!stop_) {
        const int fd = connectTo(port);
        if (fd < 0) return;
        if (send(fd, watch.data(), watch.size(), MSG_NOSIGNAL) < 0) {
          close(fd);
          continue;
        }
        const timeval patience{0, 100000};  // so that stop_ is seen
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        while (!stop_) {
          const ssize_t n = send(fd, requests.data(), requests.size(), MSG_NOSIGNAL);
          if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        }
        close(fd);
        ++closed_;
      }
    });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  long closed() const { return closed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> closed_{0};
  std::thread thread_;
};

constexpr char kDevice[] = "/system/lib/hw/gps.kestrelm.so";

// A gpsd service on a free port, its client events not logged; nothing
// (the benchmark skipped with the reason) when it cannot start.
std::unique_ptr<kestrel_gpsd::Service> startService(benchmark::State& state) {
  standin::set_log_min_priority(ANDROID_LOG_SILENT);
  const kestrel_gpsd::Identity identity{"kestrel-hal", "1.0", kDevice, "Kesterel GPS", 0};
  char error[256];
  std::unique_ptr<kestrel_gpsd::Service> service(
      kestrel_gpsd::Service::start(0, identity, error, sizeof error));
  if (!service) state.SkipWithError(error);
  return service;
}

double nowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// How long publish() holds the module's callback thread: a TPV and a SKY
// of 12 satellites published every millisecond, as a receiver at 1000 Hz
// would have them, 4000 reports in all, with 0, 1 or 32 clients watching
// and reading everything, or with a flooding client beside one watcher.
// Counters: p50 and p99 of the hold in microseconds, the reports the
// hand-off could not take (0), and the flooding connections the service
// closed.
void BM_GpsdPublishHold(benchmark::State& state) {
  constexpr int kReports = 4000;
  const int watching = static_cast<int>(state.range(0));
  const bool flooding = state.range(1) != 0;
  std::unique_ptr<kestrel_gpsd::Service> service = startService(state);
  if (!service) return;
  Watchers watchers(service->port(), watching);
  std::unique_ptr<Flood> flood(flooding ? new Flood(service->port()) : nullptr);
  const kestrel_hal::Text tpvText = kestrel_hal::gpsdTpv(fix(), kDevice);
  const kestrel_hal::Text skyText = kestrel_hal::gpsdSky(satellites(), kDevice);
  const std::string tpv(tpvText.data(), tpvText.size());
  const std::string sky(skyText.data(), skyText.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // clients in place
  std::vector<double> holds;
  int refused = 0;
  for (auto _ : state) {
    holds.clear();
    for (int i = 0; i < kReports; ++i) {
      const std::string& report = i % 2 ? sky : tpv;
      const double start = nowUs();
      refused += !service->publish(i % 2 ? kestrel_gpsd::Report::Sky : kestrel_gpsd::Report::Tpv,
                                   report.data(), report.size());
      holds.push_back(nowUs() - start);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  std::sort(holds.begin(), holds.end());
  state.counters["p50_us"] = holds[holds.size() / 2];
  state.counters["p99_us"] = holds[holds.size() * 99 / 100];
  state.counters["watchers"] = static_cast<double>(watchers.count());
  state.counters["refused"] = refused;
  if (flood) state.counters["floods_closed"] = static_cast<double>(flood->closed());
}
BENCHMARK(BM_GpsdPublishHold)
    ->ArgNames({"watchers", "flood"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({32, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A bounded connect loop: threads that each connect and close at once
// `cycles` times, never sending or reading a byte. A connect that finds the
// accept backlog full waits for the kernel to send its SYN again (a second,
// then three more): such connects are counted as stalled.
class ConnectLoop {
 public:
  ConnectLoop(uint16_t port, int threads, int cycles) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, port, cycles] {
        for (int c = 0; c < cycles; ++c) {
          const double start = nowUs();
          const int fd = connectTo(port);
          if (fd >= 0) close(fd);
          if (nowUs() - start >= 1e6) ++stalled_;
        }
      });
    }
  }
  ~ConnectLoop() { join(); }
  // Waits for the loop to end; returns the connects that stalled.
  long join() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    return stalled_;
  }

 private:
  std::atomic<long> stalled_{0};
  std::vector<std::thread> threads_;
};

// How long a well-behaved client waits to be served (from the start of its
// connect to the service's VERSION line) while a bounded connect loop runs
// beside it (`threads` threads, 1000 connects each): one connection after
// another, a millisecond apart, until the loop ends. Counters: p50, p99
// and the longest wait in milliseconds, the waits of a second or more (a
// SYN the full backlog dropped), the clients not served within 5 s, and
// the loop's connects that stalled.
void BM_GpsdServedDuringConnectLoop(benchmark::State& state) {
  constexpr int kCycles = 1000;
  constexpr int kPatienceMs = 5000;
  const int threads = static_cast<int>(state.range(0));
  std::unique_ptr<kestrel_gpsd::Service> service = startService(state);
  if (!service) return;
  std::vector<double> waits;
  int unserved = 0;
  long stalled = 0;
  for (auto _ : state) {
    std::atomic<bool> looping{true};
    std::thread client([&] {
      while (looping) {
        const double start = nowUs();
        const int fd = connectTo(service->port());
        char buffer[512];
        ssize_t n = -1;
        if (fd >= 0) {
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, kPatienceMs) == 1) n = recv(fd, buffer, sizeof buffer, 0);
          close(fd);
        }
        if (n > 0 && std::string(buffer, static_cast<size_t>(n)).find("\"class\":\"VERSION\"") != std::string::npos) {
          waits.push_back((nowUs() - start) / 1e3);
        } else {
          ++unserved;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    ConnectLoop loop(service->port(), threads, kCycles);
    stalled = loop.join();
    looping = false;
    client.join();
  }
  if (waits.empty()) {
    state.SkipWithError("no client was served");
    return;
  }
  std::sort(waits.begin(), waits.end());
  state.counters["served"] = static_cast<double>(waits.size());
  state.counters["p50_ms"] = waits[waits.size() / 2];
  state.counters["p99_ms"] = waits[waits.size() * 99 / 100];
  state.counters["max_ms"] = waits.back();
  state.counters["waits_1s"] =
      static_cast<double>(waits.end() - std::lower_bound(waits.begin(), waits.end(), 1000.0));
  state.counters["unserved"] = unserved;
  state.counters["loop_stalled"] = static_cast<double>(stalled);
}
BENCHMARK(BM_GpsdServedDuringConnectLoop)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
