// What kestrel-hal costs: formatting one event of each kind, and a whole
// `kestrel-hal gps` run that waits on a silent receiver (the CPU it uses
// while idle should be next to nothing: it waits in ppoll, the module's
// threads in epoll).
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "hal/output.h"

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

}  // namespace

BENCHMARK_MAIN();
