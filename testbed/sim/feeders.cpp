#include "testbed/sim/feeders.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kestrel_sim {

namespace {

constexpr long long kDefaultPeriodNs = 200'000'000;  // until the program sets one
constexpr long long kMinPeriodNs = 1'000'000;        // 1 kHz, the most the board offers

std::string readSmall(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

timeval realtimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);  // evdev's default clock
  return timeval{ts.tv_sec, static_cast<suseconds_t>(ts.tv_nsec / 1000)};
}

}  // namespace

// ---------------------------------------------------------------------------

GpsFeeder::GpsFeeder(testbed::Terminal& port, std::vector<testbed::NmeaBurst> bursts,
                     double speed, bool loop)
    : port_(port), bursts_(std::move(bursts)), speed_(speed), loop_(loop) {
  thread_ = std::thread([this] { run(); });
}

GpsFeeder::~GpsFeeder() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

size_t GpsFeeder::bytesSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

size_t GpsFeeder::bytesDropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

void GpsFeeder::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  do {
    for (const testbed::NmeaBurst& burst : bursts_) {
      if (speed_ > 0 && burst.gap.count() > 0) {
        const auto pause = std::chrono::duration<double, std::milli>(burst.gap.count() / speed_);
        wake_.wait_for(lock, pause, [this] { return stop_; });
      }
      if (stop_) return;
      lock.unlock();
      const size_t taken = port_.offer(burst.bytes);
      lock.lock();
      sent_ += taken;
      dropped_ += burst.bytes.size() - taken;
    }
    // A loop of a capture without timestamps would spin: pace it at 1 Hz.
    if (loop_ && !stop_) wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; });
  } while (loop_ && !stop_);
}

// ---------------------------------------------------------------------------

AccelFeeder::AccelFeeder(testbed::InputDevice& device, std::string sysfsHostDir,
                         std::vector<Vector3> samples, double rateHz)
    : device_(device), dir_(std::move(sysfsHostDir)), samples_(std::move(samples)),
      rateHz_(rateHz) {
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

AccelFeeder::~AccelFeeder() {
  const uint64_t one = 1;
  if (stopFd_ >= 0 && write(stopFd_, &one, sizeof one) != sizeof one) {
    perror("kestrel-sim: stopping the accelerometer");
  }
  thread_.join();
  if (stopFd_ >= 0) close(stopFd_);
}

size_t AccelFeeder::samplesSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

size_t AccelFeeder::samplesDropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

void AccelFeeder::run() {
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || stopFd_ < 0 ||
      inotify_add_watch(watch, dir_.c_str(), IN_CLOSE_WRITE | IN_MODIFY) < 0) {
    perror("kestrel-sim: watching the accelerometer's attributes");
    if (watch >= 0) close(watch);
    return;
  }
  size_t next = 0;
  bool dropping = false;
  for (;;) {
    const std::string enable = readSmall(dir_ + "/enable");
    const bool on = !enable.empty() && enable[0] == '1';
    long long periodNs = kDefaultPeriodNs;
    if (rateHz_ > 0) {
      periodNs = static_cast<long long>(1e9 / rateHz_);
    } else {
      const long long asked = strtoll(readSmall(dir_ + "/poll_delay").c_str(), nullptr, 10);
      if (asked > 0) periodNs = asked;
    }
    if (periodNs < kMinPeriodNs) periodNs = kMinPeriodNs;

    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {watch, POLLIN, 0}};
    const int timeoutMs = on ? static_cast<int>(periodNs / 1'000'000) : -1;
    const int ready = poll(fds, 2, timeoutMs);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      char events[4096];
      while (read(watch, events, sizeof events) > 0) {
      }
      continue;  // an attribute changed: read them again
    }
    if (!on || ready != 0) continue;
    const Vector3 v = samples_[next];
    next = (next + 1) % samples_.size();
    const timeval now = realtimeNow();
    std::vector<input_event> events;
    if (dropping) {
      // The kernel reports the loss before the next events it delivers.
      input_event dropped{};
      dropped.time = now;
      dropped.type = EV_SYN;
      dropped.code = SYN_DROPPED;
      events.push_back(dropped);
    }
    const int values[3] = {v.x, v.y, v.z};
    for (int axis = 0; axis < 3; ++axis) {
      input_event e{};
      e.time = now;
      e.type = EV_ABS;
      e.code = static_cast<uint16_t>(ABS_X + axis);
      e.value = values[axis];
      events.push_back(e);
    }
    input_event report{};
    report.time = now;
    report.type = EV_SYN;
    report.code = SYN_REPORT;
    events.push_back(report);
    const bool taken = device_.offer(events);
    dropping = !taken;
    std::lock_guard<std::mutex> lock(mutex_);
    (taken ? sent_ : dropped_) += 1;
  }
  close(watch);
}

bool loadSamples(const std::string& path, std::vector<Vector3>* out, std::string* why) {
  std::ifstream in(path);
  if (!in) {
    *why = "cannot read " + path;
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') continue;
    Vector3 v;
    char extra = 0;
    if (sscanf(line.c_str(), "%d %d %d %c", &v.x, &v.y, &v.z, &extra) != 3) {
      *why = path + ":" + std::to_string(number) + ": want three whole numbers \"X Y Z\"";
      return false;
    }
    out->push_back(v);
  }
  if (out->empty()) {
    *why = path + " holds no samples";
    return false;
  }
  return true;
}

}  // namespace kestrel_sim
