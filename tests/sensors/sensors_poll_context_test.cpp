// The poll device on the board: its record, handles, the wake pipe, waits
// that signals and wake bytes must not end, a device that goes away, and
// activate and setDelay racing poll.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tests/sensors/sensors_fixture.h"
#include "tests/support/modules.h"

namespace sensors_test {
namespace {

using std::chrono::milliseconds;

constexpr char kGonePrefix[] = "input device gone (revents ";
// Long enough for a wrongly woken poll to have returned.
constexpr milliseconds kSettle(100);

int64_t threadCpuNanos(pthread_t thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread, &clock) != 0) return -1;
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

class PollDevice : public SensorsDeviceTest {
 protected:
  void SetUp() override {
    board.accelerometerInput(kEventNumber);
    openDevice();
  }

  // Runs one poll on its own thread.
  std::future<int> pollAsync(int count, std::vector<sensors_event_t>* out) {
    return std::async(std::launch::async, [this, count, out] { return poll(count, out); });
  }

  // The line logged when the device was dropped, once it is there.
  std::string waitForGoneLine() {
    std::string found;
    log.waitFor([&](const std::vector<standin::LogLine>& lines) {
      for (const standin::LogLine& l : lines)
        if (l.text.rfind(kGonePrefix, 0) == 0) found = l.text;
      return !found.empty();
    });
    return found;
  }

  // Starts a poll that will block for good once the device is gone, and
  // checks that its thread then sleeps. The device stays open: a poll that
  // has nothing left to wait for but the wake pipe never returns, and the
  // host never closes a device under its own poll.
  void expectGoneDeviceDroppedWithoutSpinning(const std::string& expectedRevents,
                                              const std::function<void()>& makeItGo) {
    auto* events = new std::vector<sensors_event_t>;
    std::thread poller([this, events] { poll(4, events); });
    const pthread_t handle = poller.native_handle();
    poller.detach();
    makeItGo();
    const std::string line = waitForGoneLine();
    ASSERT_FALSE(line.empty()) << "the gone device was not dropped";
    log.expectError(kTag, line);
    EXPECT_EQ(line, kGonePrefix + expectedRevents + "), no longer polled");

    const int64_t before = threadCpuNanos(handle);
    std::this_thread::sleep_for(milliseconds(300));
    const int64_t spent = threadCpuNanos(handle) - before;
    EXPECT_LT(spent, 20000000) << "the polling thread used " << spent << " ns in 300 ms";
    EXPECT_EQ(log.texts(kTag, ANDROID_LOG_ERROR).size(), 1u);
    EXPECT_TRUE(events->empty());
    // A wake still reaches the poll, which goes back to sleep.
    EXPECT_EQ(dev->activate(dev, 0, 1), 0);
    EXPECT_TRUE(waitUntil([&] { return wakeBytesQueued() == 0; }));
    dev = nullptr;  // left open on purpose, see above
  }
};

TEST_F(PollDevice, OpenHandsOutAPollDeviceForAnyName) {
  const hw_module_t* module = kestrel_test::loadModule(SENSORS_HARDWARE_MODULE_ID);
  closeDevice();
  for (const char* name : {"poll", "anything", ""}) {
    SCOPED_TRACE(name);
    openDevice(name);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->common.tag, HARDWARE_DEVICE_TAG);
    EXPECT_EQ(dev->common.version, 0u);
    EXPECT_EQ(dev->common.module, module);
    for (uint32_t word : dev->common.reserved) EXPECT_EQ(word, 0u);
    EXPECT_NE(dev->common.close, nullptr);
    EXPECT_NE(dev->activate, nullptr);
    EXPECT_NE(dev->setDelay, nullptr);
    EXPECT_NE(dev->poll, nullptr);
    closeDevice();
  }
  // Each open switched on and each close switched off; every descriptor
  // the module opened is closed again, and none of the test's.
  EXPECT_EQ(writesTo(kEnablePath).size(), 8u);
  EXPECT_EQ(moduleKindFdsAdded(fdsBeforeOpen, openFds(), board.heldDescriptors()), std::set<int>());
  for (int fd : {0, 1, 2}) EXPECT_GE(fcntl(fd, F_GETFD), 0) << fd;
}

TEST_F(PollDevice, UnknownHandlesTouchNeitherDriverNorPipe) {
  const size_t writes = board.attributeWrites().size();
  for (int handle : {1, -1, 2, 1 << 30}) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(dev->activate(dev, handle, 1), -EINVAL);
    EXPECT_EQ(dev->activate(dev, handle, 0), -EINVAL);
    EXPECT_EQ(dev->setDelay(dev, handle, 20000000), -EINVAL);
  }
  EXPECT_EQ(board.attributeWrites().size(), writes);
  EXPECT_EQ(wakeBytesQueued(), 0);
  EXPECT_EQ(input().attribute("enable"), std::string("1\0", 2));
}

TEST_F(PollDevice, EverySuccessfulSwitchOnSendsOneWakeByte) {
  ASSERT_GE(wakeReadEnd(), 0);
  ASSERT_EQ(fcntl(wakeReadEnd(), F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  ASSERT_EQ(fcntl(wakeWriteEnd(), F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  EXPECT_EQ(dev->activate(dev, 0, 1), 0);  // already on: still a byte
  EXPECT_EQ(wakeBytesQueued(), 1);
  EXPECT_EQ(dev->activate(dev, 0, 0), 0);  // off: none
  EXPECT_EQ(wakeBytesQueued(), 1);
  EXPECT_EQ(dev->setDelay(dev, 0, 10000000), 0);
  EXPECT_EQ(wakeBytesQueued(), 1);
  // A switch-on that fails sends none.
  ASSERT_EQ(unlink(board.hostPath(kEnablePath).c_str()), 0);
  log.expectError(kTag, std::string("KestrelSensor::enable sysfs = ") + kEnablePath + ", fd = -1");
  EXPECT_EQ(dev->activate(dev, 0, 1), -1);
  EXPECT_EQ(wakeBytesQueued(), 1);
  char bytes[4] = {};
  EXPECT_EQ(read(wakeReadEnd(), bytes, sizeof bytes), 1);
  EXPECT_EQ(bytes[0], 'W');
}

TEST_F(PollDevice, WakeByteMakesABlockedPollLookAndWaitAgain) {
  std::vector<sensors_event_t> events;
  std::future<int> result = pollAsync(4, &events);
  EXPECT_EQ(dev->activate(dev, 0, 1), 0);
  ASSERT_TRUE(waitUntil([&] { return wakeBytesQueued() == 0; })) << "the poll did not wake";
  EXPECT_EQ(result.wait_for(kSettle), std::future_status::timeout)
      << "the woken poll returned " << result.get();
  ASSERT_TRUE(input().sample(256, 0, 0, {1, 0}));
  expectEventLine(GRAVITY_EARTH, 0.0f, 0.0f);
  EXPECT_EQ(result.get(), 1);
}

TEST_F(PollDevice, UnknownWakeMessagesAreLoggedAndTheWaitGoesOn) {
  std::vector<sensors_event_t> events;
  std::future<int> result = pollAsync(4, &events);
  const int writeEnd = wakeWriteEnd();
  ASSERT_GE(writeEnd, 0);
  log.expectError(kTag, "unknown message on wake queue (0x58)");
  log.expectError(kTag, "unknown message on wake queue (0xff)");
  for (unsigned char byte : {static_cast<unsigned char>('X'), static_cast<unsigned char>(0xff)}) {
    ASSERT_EQ(write(writeEnd, &byte, 1), 1);
    ASSERT_TRUE(waitUntil([&] { return wakeBytesQueued() == 0; }));
  }
  EXPECT_TRUE(log.waitForLine(ANDROID_LOG_ERROR, kTag, "unknown message on wake queue (0xff)"));
  EXPECT_EQ(result.wait_for(kSettle), std::future_status::timeout);
  ASSERT_TRUE(input().sample(0, 256, 0, {1, 0}));
  expectEventLine(0.0f, GRAVITY_EARTH, 0.0f);
  EXPECT_EQ(result.get(), 1);
  EXPECT_EQ(log.count(ANDROID_LOG_ERROR, kTag, "unknown message on wake queue (0x58)"), 1u);
}

TEST_F(PollDevice, FullWakePipeIsLoggedAndActivateStillSucceeds) {
  const int writeEnd = wakeWriteEnd();
  ASSERT_GE(writeEnd, 0);
  const char filler[512] = {};
  while (write(writeEnd, filler, sizeof filler) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  const std::string line = std::string("error sending wake message (") + strerror(EAGAIN) + ")";
  log.expectError(kTag, line);
  EXPECT_EQ(dev->activate(dev, 0, 1), 0);
  EXPECT_EQ(log.count(ANDROID_LOG_ERROR, kTag, line), 1u);
}

void ignoreSignal(int) {}

TEST_F(PollDevice, SignalsDoNotEndTheWait) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;  // no SA_RESTART: poll fails with EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  std::vector<sensors_event_t> events;
  std::promise<pthread_t> started;
  std::future<int> result = std::async(std::launch::async, [&] {
    started.set_value(pthread_self());
    return poll(4, &events);
  });
  const pthread_t thread = started.get_future().get();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    ASSERT_EQ(pthread_kill(thread, SIGUSR1), 0);
  }
  EXPECT_EQ(result.wait_for(kSettle), std::future_status::timeout);
  ASSERT_TRUE(input().sample(0, 0, 256, {1, 0}));
  expectEventLine(0.0f, 0.0f, GRAVITY_EARTH);
  EXPECT_EQ(result.get(), 1);
  sigaction(SIGUSR1, &previous, nullptr);
}

// A removed evdev device fails every read with ENODEV; poll reports
// POLLERR|POLLHUP, and POLLIN as well while events were left unread.
TEST_F(PollDevice, DeviceThatVanishesIsDroppedWithoutSpinning) {
  expectGoneDeviceDroppedWithoutSpinning("0x18", [&] { input().vanish(); });
}

TEST_F(PollDevice, DeviceThatVanishesWithEventsUnreadIsDroppedWithoutSpinning) {
  // The removal came between the events' arrival and the module's read.
  expectGoneDeviceDroppedWithoutSpinning("0x19", [&] { input().vanish(true); });
}

TEST_F(PollDevice, HangUpWithoutDataIsDroppedWithoutSpinning) {
  // Put a pipe whose writer is gone in the input device's place: poll then
  // reports a hang-up and no data.
  const int inputFd = moduleInputFd();
  ASSERT_GE(inputFd, 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  ASSERT_EQ(dup2(fds[0], inputFd), inputFd);
  close(fds[0]);
  expectGoneDeviceDroppedWithoutSpinning("0x10", [] {});
}

TEST_F(PollDevice, FailedDeviceReadDeliversNothingAndTheWaitGoesOn) {
  // A pipe in the input device's place lets the test hand the module a
  // read that is not a whole number of events.
  const int inputFd = moduleInputFd();
  ASSERT_GE(inputFd, 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(dup2(fds[0], inputFd), inputFd);
  close(fds[0]);
  const std::string line = std::string("error reading sensor events (") + strerror(EINVAL) + ")";
  log.expectError(kTag, line);

  std::vector<sensors_event_t> events;
  std::future<int> result = pollAsync(4, &events);
  const char partial[sizeof(input_event) + 4] = {};
  ASSERT_EQ(write(fds[1], partial, sizeof partial), static_cast<ssize_t>(sizeof partial));
  EXPECT_TRUE(log.waitForLine(ANDROID_LOG_ERROR, kTag, line));
  EXPECT_EQ(result.wait_for(kSettle), std::future_status::timeout);

  const input_event sample[] = {inputEvent(EV_ABS, ABS_X, 256, {7, 0}),
                                inputEvent(EV_SYN, SYN_REPORT, 0, {7, 0})};
  ASSERT_EQ(write(fds[1], sample, sizeof sample), static_cast<ssize_t>(sizeof sample));
  expectEventLine(GRAVITY_EARTH, 0.0f, 0.0f);
  ASSERT_EQ(result.get(), 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].timestamp, 7000000000);
  EXPECT_EQ(events[0].data[0], GRAVITY_EARTH);
  EXPECT_EQ(log.count(ANDROID_LOG_ERROR, kTag, line), 1u);
  close(fds[1]);
}

TEST_F(PollDevice, ActivateAndSetDelayRacePoll) {
  constexpr int kToggles = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  log.allowAllErrors();  // one line per event; checked below

  std::thread poller([&] {
    std::vector<sensors_event_t> events;
    while (!stop.load()) {
      events.clear();
      const int got = poll(8, &events);
      ASSERT_GE(got, 1);
      delivered += got;
    }
  });
  std::thread toggler([&] {
    for (int i = 0; i < kToggles; ++i) {
      EXPECT_EQ(dev->activate(dev, 0, i % 2), 0);
      EXPECT_EQ(dev->setDelay(dev, 0, 20000000 + i), 0);
    }
  });
  std::thread pacer([&] {
    for (int i = 0; i < kToggles; ++i) EXPECT_EQ(dev->setDelay(dev, 0, 1000000 * i), 0);
  });
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(input().sample(i, i, i, {i, 0}));
    std::this_thread::sleep_for(milliseconds(1));
  }
  toggler.join();
  pacer.join();
  // Switched on for good: the next sample ends the last poll.
  stop = true;
  EXPECT_EQ(dev->activate(dev, 0, 1), 0);
  ASSERT_TRUE(input().sample(1, 2, 3, {200, 0}));
  poller.join();

  EXPECT_GE(delivered.load(), 1);
  EXPECT_EQ(input().attribute("enable"), std::string("1\0", 2));
  for (const std::string& value : writesTo(kEnablePath))
    EXPECT_TRUE(value == std::string("1\0", 2) || value == std::string("0\0", 2));
  for (const std::string& value : writesTo(kPollDelayPath)) {
    ASSERT_FALSE(value.empty());
    EXPECT_EQ(value.back(), '\0');
    EXPECT_EQ(value.find('\0'), value.size() - 1);
  }
  for (const standin::LogLine& line : log.lines()) {
    if (line.priority >= ANDROID_LOG_ERROR) {
      EXPECT_EQ(line.text.rfind("event->x = ", 0), 0u) << line.text;
    }
  }
}

}  // namespace
}  // namespace sensors_test
