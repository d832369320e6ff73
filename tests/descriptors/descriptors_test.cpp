// The descriptors the three modules keep open between calls, in one process
// as in the framework's: none of them may reach a program that process
// starts. A descriptor without FD_CLOEXEC is inherited across exec.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/gps.h"
#include "host/lights.h"
#include "host/sensors.h"
#include "testbed/testbed.h"
#include "tests/support/modules.h"

namespace {

using std::chrono::milliseconds;

// The descriptors open now, each with what it is ("socket:[123]",
// "/dev/pts/4", "anon_inode:[eventpoll]").
std::map<int, std::string> openDescriptors() {
  std::map<int, std::string> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = dirfd(dir);
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = atoi(e->d_name);
    if (fd == own) continue;
    char target[PATH_MAX] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
    fds[fd] = target;
  }
  closedir(dir);
  return fds;
}

// Whether `fd` is the bench's own: umockdev's preload talks to the ioctl
// models of a node over a socket bound in the bench directory, a thing no
// kernel does.
bool benchSocket(int fd, const std::string& root) {
  for (auto name : {getsockname, getpeername}) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (name(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sun_family == AF_UNIX && length > offsetof(sockaddr_un, sun_path) &&
        std::string(address.sun_path).rfind(root, 0) == 0) {
      return true;
    }
  }
  return false;
}

// The GPS host's side: a callback that notes the sentence the test sends,
// and threads for the module.
constexpr char kSentence[] = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";
std::atomic<bool> g_sentence{false};

void onNmea(GpsUtcTime, const char* text, int length) {
  if (std::string(text, static_cast<size_t>(length)).rfind(kSentence, 0) == 0) g_sentence = true;
}

struct ThreadStart {
  void (*start)(void*);
  void* arg;
};

void* runThread(void* p) {
  const ThreadStart s = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  s.start(s.arg);
  return nullptr;
}

pthread_t createThread(const char*, void (*start)(void*), void* arg) {
  pthread_t thread{};
  pthread_create(&thread, nullptr, runThread, new ThreadStart{start, arg});
  return thread;
}

class ModuleDescriptors : public ::testing::Test {
 protected:
  // Notes the descriptors that appeared since the last step as `step`'s.
  void step(const char* name) {
    for (const auto& [fd, target] : openDescriptors()) {
      if (owner_.count(fd) == 0) owner_[fd] = {name, target};
    }
  }

  // Every descriptor a step left open without FD_CLOEXEC, one per line.
  std::string inherited() {
    std::string out;
    for (const auto& [fd, origin] : owner_) {
      if (origin.first.empty() || benchSocket(fd, board_.root())) continue;
      const int flags = fcntl(fd, F_GETFD);
      if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
      out += "  descriptor " + std::to_string(fd) + " (" + origin.second + ") from " +
             origin.first + "\n";
    }
    return out;
  }

  testbed::Board board_;
  // Each descriptor: the step that opened it ("" before the first) and what
  // it was then.
  std::map<int, std::pair<std::string, std::string>> owner_;
};

TEST_F(ModuleDescriptors, NoneThatAModuleKeepsIsInheritedByAChild) {
  board_.cmdline("console=ttyS0 backlight_pwm=yes").kestrelm();
  const hw_module_t* gpsModule = kestrel_test::loadModule(GPS_HARDWARE_MODULE_ID);
  const hw_module_t* sensorsModule = kestrel_test::loadModule(SENSORS_HARDWARE_MODULE_ID);
  const hw_module_t* lightsModule = kestrel_test::loadModule(LIGHTS_HARDWARE_MODULE_ID);
  ASSERT_NE(gpsModule, nullptr);
  ASSERT_NE(sensorsModule, nullptr);
  ASSERT_NE(lightsModule, nullptr);
  step("");

  // GPS: init starts the callback thread and opens the request channel;
  // start opens the receiver and starts the reader thread. A sentence that
  // reached the host has passed both threads, so both have set up.
  auto* gpsDevice =
      reinterpret_cast<gps_device_t*>(kestrel_test::openDevice(gpsModule, GPS_HARDWARE_MODULE_ID));
  ASSERT_NE(gpsDevice, nullptr);
  const GpsInterface* gps = gpsDevice->get_gps_interface(gpsDevice);
  ASSERT_NE(gps, nullptr);
  GpsCallbacks callbacks{};
  callbacks.size = sizeof callbacks;
  callbacks.nmea_cb = onNmea;
  callbacks.create_thread_cb = createThread;
  ASSERT_EQ(gps->init(&callbacks), 0);
  ASSERT_EQ(gps->start(), 0);
  ASSERT_TRUE(board_.terminal().write(std::string(kSentence) + "\r\n"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!g_sentence && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(g_sentence) << "the GPS module never delivered the sentence";
  step("GPS init+start");

  // Sensors: open finds the input device and makes the wake pipe.
  auto* sensors = reinterpret_cast<sensors_poll_device_t*>(
      kestrel_test::openDevice(sensorsModule, SENSORS_HARDWARE_POLL));
  ASSERT_NE(sensors, nullptr);
  ASSERT_EQ(sensors->activate(sensors, 0, 1), 0);
  step("sensors open+activate");

  // Lights: the first open of the backlight brings the PWM controller up.
  hw_device_t* backlight = kestrel_test::openDevice(lightsModule, LIGHT_ID_BACKLIGHT);
  ASSERT_NE(backlight, nullptr);
  step("lights open");

  EXPECT_EQ(inherited(), "") << "descriptors a child would inherit";

  EXPECT_EQ(backlight->close(backlight), 0);
  EXPECT_EQ(sensors->common.close(&sensors->common), 0);
  gps->stop();
  gps->cleanup();
  free(gpsDevice);  // the host owns the GPS device record; it has no close
}

}  // namespace
