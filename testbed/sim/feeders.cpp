#include "testbed/sim/feeders.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "testbed/sim/inputs.h"
#include "testbed/sim/nmea_loop.h"

namespace kestrel_sim {

namespace {

constexpr long long kDefaultPeriodNs = 200'000'000;  // until the program sets one
constexpr unsigned kNoiseSeed = 25;  // any fixed seed: every run draws the same noise
constexpr long long kMinPeriodNs = 1'000'000;        // 1 kHz, the most the board offers
// The GPS feeder looks again whether the program has read the line at
// least this often, and takes an empty line as read this long after a
// write even without a read seen.
constexpr std::chrono::milliseconds kLongestReadCheck{100};
constexpr std::chrono::milliseconds kQuietAfterWrite{100};
// At the end, the line counts as empty after this many waits of this long
// without a byte.
constexpr int kIdleReadsAtEnd = 3;
constexpr int kIdleReadMs = 20;
// The longest pause between bursts, whatever the pace factor: a day.
constexpr double kLongestPauseMs = 86400e3;

timeval realtimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);  // evdev's default clock
  return timeval{ts.tv_sec, static_cast<suseconds_t>(ts.tv_nsec / 1000)};
}

}  // namespace

// ---------------------------------------------------------------------------

DriverThread::DriverThread(std::string sysfsHostDir, std::string device, std::string what,
                           std::function<void(DriverThread&)> body)
    : dir_(std::move(sysfsHostDir)), device_(std::move(device)), what_(std::move(what)),
      body_(std::move(body)) {
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

DriverThread::~DriverThread() {
  const uint64_t one = 1;
  if (stopFd_ >= 0 && write(stopFd_, &one, sizeof one) != sizeof one) {
    perror(("kestrel-sim: stopping " + what_).c_str());
  }
  thread_.join();
  if (stopFd_ >= 0) close(stopFd_);
}

std::string DriverThread::attribute(const char* name) const {
  std::ifstream in(dir_ + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

DriverThread::Wake DriverThread::wait(const timespec* timeout) {
  pollfd fds[2] = {{stopFd_, POLLIN, 0}, {watchFd_, POLLIN, 0}};
  const int ready = ppoll(fds, 2, timeout, nullptr);
  if (ready < 0 && errno != EINTR) return Wake::kStop;
  if (fds[0].revents != 0) return Wake::kStop;
  if (fds[1].revents != 0) {
    char events[4096];
    while (read(watchFd_, events, sizeof events) > 0) {
    }
    return Wake::kLookAgain;
  }
  return ready == 0 ? Wake::kTimeout : Wake::kLookAgain;
}

void DriverThread::send(testbed::InputDevice& device, std::vector<input_event> report) {
  const timeval now = realtimeNow();
  for (input_event& e : report) e.time = now;
  // Counted under the lock it is sent in: whoever read the report and then
  // asks for the count finds it counted. A reader's queue that overflows
  // gets SYN_DROPPED from evdev.
  std::lock_guard<std::mutex> lock(mutex_);
  const bool taken = device.offer(report);
  (taken ? sent_ : dropped_) += 1;
}

size_t DriverThread::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

size_t DriverThread::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

void DriverThread::run() {
  watchFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watchFd_ < 0 || stopFd_ < 0 ||
      inotify_add_watch(watchFd_, dir_.c_str(), IN_CLOSE_WRITE | IN_MODIFY) < 0) {
    perror(("kestrel-sim: watching " + device_ + "'s attributes").c_str());
  } else {
    body_(*this);
  }
  if (watchFd_ >= 0) close(watchFd_);
  watchFd_ = -1;
}

// ---------------------------------------------------------------------------

GpsFeeder::GpsFeeder(testbed::Terminal& port, std::string lineHostPath,
                     std::vector<testbed::NmeaBurst> bursts, double speed, bool loop,
                     bool keepOpen, bool now)
    : port_(port), linePath_(std::move(lineHostPath)), bursts_(std::move(bursts)),
      speed_(speed), loop_(loop), keepOpen_(keepOpen), now_(now) {
  for (const testbed::NmeaBurst& burst : bursts_) total_ += burst.bytes.size();
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  // Watched before the command starts, so that no open goes unseen.
  watchFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watchFd_ >= 0 && inotify_add_watch(watchFd_, linePath_.c_str(), IN_OPEN) < 0) {
    close(watchFd_);
    watchFd_ = -1;
  }
  if (watchFd_ < 0) perror("kestrel-sim: watching the GPS receiver (the replay starts at once)");
  thread_ = std::thread([this] { run(); });
}

GpsFeeder::~GpsFeeder() {
  stop();
  if (stopFd_ >= 0) close(stopFd_);
  if (watchFd_ >= 0) close(watchFd_);
}

void GpsFeeder::stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  if (stopFd_ >= 0 && write(stopFd_, &one, sizeof one) != sizeof one) {
    perror("kestrel-sim: stopping the GPS receiver");
  }
  thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  if (sent_ > 0 && !hungUp_) unread_ = readOutUnread();
}

std::string GpsFeeder::summary() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string n = std::to_string(total_);
  if (!opened_) return "GPS receiver: never opened; " + n + " bytes not sent";
  const size_t unsent = loop_ ? 0 : total_ - attempted_;
  std::string line = "GPS receiver: " + std::to_string(sent_ - unread_) +
                     (loop_ ? "" : " of " + n) + " bytes delivered";
  std::string missed;
  auto add = [&missed](size_t count, const char* why) {
    if (count == 0) return;
    missed += (missed.empty() ? "" : ", ") + std::to_string(count) + " " + why;
  };
  add(dropped_, "dropped (the line was full)");
  add(unread_, "left unread");
  add(unsent, "not sent");
  if (!missed.empty()) line += "; not delivered: " + missed;
  if (hungUp_) line += "; hung up after the capture";
  return line;
}

void GpsFeeder::run() {
  if (!waitForOpen()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    opened_ = true;
  }
  // Each pass moves the capture's times on, so that a looped replay never
  // goes back in time; the next pass comes one fix interval after the last
  // burst, as the receiver's next fix would (a capture without times: one
  // second, so that its loop cannot spin).
  NmeaLoop loop(bursts_);
  if (now_) {
    timespec opened{};
    clock_gettime(CLOCK_REALTIME, &opened);
    loop.startAt(static_cast<long long>(opened.tv_sec) * 1000 + opened.tv_nsec / 1'000'000);
  }
  bool first = true;
  for (long long pass = 0; pass == 0 || loop_; ++pass) {
    if (pass > 0 && speed_ > 0 && !pause(pace(loop.interval()))) return;
    for (const testbed::NmeaBurst& burst : bursts_) {
      if (!first) {
        if (!(speed_ > 0 ? pause(pace(burst.gap)) : waitUntilRead())) return;
      }
      first = false;
      send(loop.pass(burst, pass));
    }
  }
  if (keepOpen_ || !waitUntilRead()) return;
  port_.hangUp();
  std::lock_guard<std::mutex> lock(mutex_);
  hungUp_ = true;
}

std::chrono::milliseconds GpsFeeder::pace(std::chrono::milliseconds gap) const {
  const double ms = std::min(std::ceil(static_cast<double>(gap.count()) / speed_), kLongestPauseMs);
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

bool GpsFeeder::waitForOpen() {
  if (watchFd_ < 0) return true;
  for (;;) {
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {watchFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) {
      perror("kestrel-sim: waiting for the GPS receiver to be opened");
      return false;
    }
    if (fds[0].revents != 0) return false;
    if (takeEvents() & IN_OPEN) break;
  }
  // From now on only the program's reads are of interest (the feeder's own
  // looks at the line open it too).
  if (inotify_add_watch(watchFd_, linePath_.c_str(), IN_ACCESS) < 0) {
    close(watchFd_);
    watchFd_ = -1;
  }
  return true;
}

uint32_t GpsFeeder::takeEvents() {
  if (watchFd_ < 0) return 0;
  uint32_t mask = 0;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = read(watchFd_, buffer, sizeof buffer);
    if (n <= 0) return mask;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      memcpy(&event, buffer + at, sizeof event);
      mask |= event.mask;
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
}

void GpsFeeder::send(const std::string& bytes) {
  takeEvents();  // reads before this write are of earlier bytes
  const size_t taken = port_.offer(bytes);
  lastWrite_ = std::chrono::steady_clock::now();
  readSinceWrite_ = false;
  std::lock_guard<std::mutex> lock(mutex_);
  attempted_ += bytes.size();
  sent_ += taken;
  dropped_ += bytes.size() - taken;
}

bool GpsFeeder::pause(std::chrono::milliseconds time) {
  pollfd stop{stopFd_, POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + time;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    const int ready = poll(&stop, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready > 0) return false;
    if (ready == 0 && left.count() <= 0) return true;
    if (ready == 0 || errno == EINTR) continue;
    return false;
  }
}

bool GpsFeeder::waitUntilRead() {
  // The line tells no one when its reader has emptied it, and what was
  // written reaches its queue a moment later: an empty queue means "read"
  // once the program has read since the write (each read is an inotify
  // event), or, failing those events, once the write is some time past.
  for (;;) {
    if (takeEvents() & IN_ACCESS) readSinceWrite_ = true;
    const long long unread = unreadBytes();
    if (unread < 0) return true;  // cannot be told: take it as read
    const auto sinceWrite = std::chrono::steady_clock::now() - lastWrite_;
    if (unread == 0 && (readSinceWrite_ || sinceWrite >= kQuietAfterWrite)) return true;
    auto wait = kLongestReadCheck;
    if (unread == 0) {
      wait = std::chrono::ceil<std::chrono::milliseconds>(kQuietAfterWrite - sinceWrite);
    }
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {watchFd_, POLLIN, 0}};
    if (poll(fds, watchFd_ >= 0 ? 2 : 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) {
      perror("kestrel-sim: waiting for the GPS receiver to be read");
      return false;
    }
    if (fds[0].revents != 0) return false;
  }
}

long long GpsFeeder::unreadBytes() const {
  const int fd = open(linePath_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int queued = 0;
  const int rc = ioctl(fd, FIONREAD, &queued);
  close(fd);
  return rc == 0 ? queued : -1;
}

size_t GpsFeeder::readOutUnread() const {
  // What the program left in the line stays there after it closed the
  // node; reading it out is the only exact count (the queue size alone
  // misses what waits in the line's buffers behind a full queue).
  const int fd = open(linePath_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t total = 0;
  int idle = 0;
  char buffer[4096];
  while (idle < kIdleReadsAtEnd) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      total += static_cast<size_t>(n);
      idle = 0;
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, kIdleReadMs) == 0) ++idle;
    } else {
      break;  // end of file or an error: nothing more to count
    }
  }
  close(fd);
  return total;
}

// ---------------------------------------------------------------------------

AccelFeeder::AccelFeeder(testbed::InputDevice& device, std::string sysfsHostDir,
                         std::vector<Vector3> samples, double rateHz, int noise)
    : device_(device), samples_(std::move(samples)), rateHz_(rateHz), noise_(noise),
      driver_(std::move(sysfsHostDir), "the accelerometer", "the accelerometer",
              [this](DriverThread& driver) { run(driver); }) {}

void AccelFeeder::run(DriverThread& driver) {
  size_t next = 0;
  std::minstd_rand generator(kNoiseSeed);
  std::uniform_int_distribution<int> noise(-noise_, noise_);
  for (;;) {
    const std::string enable = driver.attribute("enable");
    const bool on = !enable.empty() && enable[0] == '1';
    long long periodNs = kDefaultPeriodNs;
    if (rateHz_ > 0) {
      periodNs = static_cast<long long>(1e9 / rateHz_);
    } else {
      const long long asked = strtoll(driver.attribute("poll_delay").c_str(), nullptr, 10);
      if (asked > 0) periodNs = asked;
    }
    if (periodNs < kMinPeriodNs) periodNs = kMinPeriodNs;

    // The period in whole milliseconds.
    const long long periodMs = periodNs / 1'000'000;
    const timespec period{static_cast<time_t>(periodMs / 1000),
                          static_cast<long>(periodMs % 1000 * 1'000'000)};
    const DriverThread::Wake wake = driver.wait(on ? &period : nullptr);
    if (wake == DriverThread::Wake::kStop) break;
    if (!on || wake != DriverThread::Wake::kTimeout) continue;
    const Vector3 v = samples_[next];
    next = (next + 1) % samples_.size();
    std::vector<input_event> events;
    const int values[3] = {v.x, v.y, v.z};
    for (int axis = 0; axis < 3; ++axis) {
      input_event e{};
      e.type = EV_ABS;
      e.code = static_cast<uint16_t>(ABS_X + axis);
      e.value = values[axis] + (noise_ > 0 ? noise(generator) : 0);
      events.push_back(e);
    }
    input_event report{};
    report.type = EV_SYN;
    report.code = SYN_REPORT;
    events.push_back(report);
    driver.send(device_, std::move(events));
  }
}

bool loadSamples(const std::string& path, std::vector<Vector3>* out, std::string* why) {
  std::string text;
  if (!readInputFile(path, &text, why)) {
    *why = path + ": " + *why;
    return false;
  }
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') continue;
    const std::optional<Vector3> v = samplesLineFromText(line);
    if (!v) {
      *why = path + ":" + std::to_string(number) +
             ": want three whole numbers \"X Y Z\", each -512 to 512";
      return false;
    }
    out->push_back(*v);
  }
  if (out->empty()) {
    *why = path + ": holds no samples";
    return false;
  }
  return true;
}

}  // namespace kestrel_sim
