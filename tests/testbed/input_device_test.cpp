// The evdev input devices: discovery, attributes, events, going away.
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/records.h"
#include "testbed/testbed.h"

namespace {

using testbed::Board;

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

std::string nameOf(int fd, size_t len, int* result) {
  char buf[256];
  memset(buf, 'x', sizeof buf);
  *result = ioctl(fd, EVIOCGNAME(len), buf);
  return std::string(buf, *result > 0 ? static_cast<size_t>(*result) : 0);
}

// Reads whole events, waiting up to a second for the first.
std::vector<input_event> readEvents(int fd, size_t want) {
  std::vector<input_event> events(want);
  size_t got = 0;
  while (got < want * sizeof(input_event)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) break;
    const ssize_t r = read(fd, reinterpret_cast<char*>(events.data()) + got,
                           want * sizeof(input_event) - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  events.resize(got / sizeof(input_event));
  return events;
}

TEST(InputDevice, AnswersItsNameAsEvdevDoes) {
  Board board;
  board.accelerometerInput();
  Fd dev(open("/dev/input/event3", O_RDONLY));
  ASSERT_GE(dev.fd, 0);
  int result = 0;
  EXPECT_EQ(nameOf(dev.fd, 80, &result), std::string("KESTRELSensor") + '\0');
  EXPECT_EQ(result, 14);
  // Cut to the buffer, without a terminator.
  EXPECT_EQ(nameOf(dev.fd, 7, &result), "KESTREL");
  EXPECT_EQ(result, 7);
}

TEST(InputDevice, DirectoryListsEveryEntryAndOnlyTheDevicesAnswer) {
  Board board;
  board.inputDevice("gpio-keys", 0).inputDevice("KESTRELSensor", 4).unopenableInput(1);
  board.devDirectory("/dev/input/by-path");
  std::set<std::string> names;
  DIR* dir = opendir("/dev/input");
  ASSERT_NE(dir, nullptr);
  while (dirent* e = readdir(dir)) names.insert(e->d_name);
  closedir(dir);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "by-path", "event0", "event1", "event4"}));
  errno = 0;
  EXPECT_EQ(open("/dev/input/event1", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  Fd sub(open("/dev/input/by-path", O_RDONLY));
  int result = 0;
  nameOf(sub.fd, 80, &result);
  EXPECT_LT(result, 1) << "a sub-directory answers no name";
  Fd keys(open("/dev/input/event0", O_RDONLY));
  EXPECT_EQ(nameOf(keys.fd, 80, &result), std::string("gpio-keys") + '\0');
}

TEST(InputDevice, AttributesAreReachedThroughTheClassLinkAndReadBack) {
  Board board;
  board.accelerometerInput(3);
  EXPECT_EQ(board.input(3).attribute("enable"), "0");
  Fd attr(open("/sys/class/input/event3/device/enable", O_RDWR));
  ASSERT_GE(attr.fd, 0);
  ASSERT_EQ(write(attr.fd, "1", 2), 2);  // the character and its NUL
  Fd delay(open("/sys/class/input/event3/device/poll_delay", O_RDWR));
  ASSERT_EQ(write(delay.fd, "20000000", 9), 9);
  ASSERT_EQ(write(delay.fd, "5", 2), 2);
  EXPECT_EQ(board.input(3).attribute("enable"), std::string("1") + '\0');
  EXPECT_EQ(board.input(3).attribute("poll_delay"), std::string("5") + '\0')
      << "each write replaces the value";
  const auto writes = board.attributeWrites();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].path, "/sys/class/input/event3/device/enable");
  EXPECT_EQ(writes[0].value, std::string("1") + '\0');
  EXPECT_EQ(writes[1].value, std::string("20000000") + '\0');
}

// Where the class link leads decides which ueventd rule reaches the
// attributes: the board's accelerometer driver is the platform device
// "accel"; any other device is a virtual one.
TEST(InputDevice, ClassLinkLeadsToTheDriversDevice) {
  Board board;
  board.accelerometerInput(3).inputDevice("gpio-keys", 4);
  const struct {
    int event;
    const char* dir;
  } kCases[] = {{3, "/sys/devices/platform/accel/input/input3"},
                {4, "/sys/devices/virtual/input/input4"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(board.input(c.event).sysfsDir(), c.dir);
    const std::string attr = std::string(c.dir) + "/enable";
    Fd fd(open(attr.c_str(), O_RDWR));
    ASSERT_GE(fd.fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd.fd, "1", 2), 2);
    EXPECT_EQ(board.readFile("/sys/class/input/event" + std::to_string(c.event) + "/device/enable"),
              std::string("1") + '\0');
  }
}

TEST(InputDevice, EventsReachAReaderWhole) {
  Board board;
  board.accelerometerInput();
  Fd dev(open("/dev/input/event3", O_RDONLY));
  ASSERT_GE(dev.fd, 0);
  ASSERT_TRUE(board.input().sample(256, 1, -256, {12, 345678}));
  ASSERT_TRUE(board.input().dropped({13, 0}));
  const auto events = readEvents(dev.fd, 5);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].type, EV_ABS);
  EXPECT_EQ(events[0].code, ABS_X);
  EXPECT_EQ(events[0].value, 256);
  EXPECT_EQ(events[2].value, -256);
  EXPECT_EQ(events[3].type, EV_SYN);
  EXPECT_EQ(events[3].code, SYN_REPORT);
  EXPECT_EQ(events[3].time.tv_sec, 12);
  EXPECT_EQ(events[3].time.tv_usec, 345678);
  EXPECT_EQ(events[4].code, SYN_DROPPED);
}

// The input core between the driver and evdev passes on an axis value only
// when it changes (smoothed first within the axis's fuzz), and a report only
// when something came before it. Each step ends with a SYN_DROPPED marker,
// which passes as it is: what the reader gets before it is the step's.
TEST(InputDevice, TheInputCorePassesOnOnlyWhatChanges) {
  Board board;
  board.accelerometerInput();
  Fd dev(open("/dev/input/event3", O_RDONLY));
  ASSERT_GE(dev.fd, 0);
  struct Event {
    uint16_t type, code;
    int32_t value;
    bool operator==(const Event& o) const {
      return type == o.type && code == o.code && value == o.value;
    }
  };
  const Event report{EV_SYN, SYN_REPORT, 0};
  auto x = [](int32_t v) { return Event{EV_ABS, ABS_X, v}; };
  struct Step {
    const char* name;
    std::vector<Event> reported;
    std::vector<Event> passed;
    int fuzz;  // > 0: X's fuzz set with EVIOCSABS (value 100) before the step
  };
  const Step kSteps[] = {
      {"a value equal to the axis's last one (0) is dropped",
       {x(5), {EV_ABS, ABS_Y, 0}, {EV_ABS, ABS_Z, 7}, report},
       {x(5), {EV_ABS, ABS_Z, 7}, report}, 0},
      {"the same sample again: nothing, not even its report",
       {x(5), {EV_ABS, ABS_Y, 0}, {EV_ABS, ABS_Z, 7}, report}, {}, 0},
      {"an empty report", {report}, {}, 0},
      {"one axis changes", {x(5), {EV_ABS, ABS_Y, -3}, report}, {{EV_ABS, ABS_Y, -3}, report}, 0},
      {"within half the fuzz: the last value, dropped", {x(102), report}, {}, 8},
      {"within the fuzz: a quarter of the way", {x(105), report}, {x(101), report}, 0},
      {"within twice the fuzz: half way", {x(112), report}, {x(106), report}, 0},
      {"beyond: as reported", {x(200), report}, {x(200), report}, 0},
  };
  int marker = 0;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    if (step.fuzz > 0) {
      const input_absinfo info{100, -512, 512, step.fuzz, 0, 256};
      ASSERT_EQ(ioctl(dev.fd, EVIOCSABS(ABS_X), &info), 0);
    }
    std::vector<input_event> events;
    for (const Event& e : step.reported) events.push_back({{}, e.type, e.code, e.value});
    ASSERT_TRUE(board.input().write(events));
    ASSERT_TRUE(board.input().dropped({++marker, 0}));
    std::vector<Event> got;
    for (;;) {
      const auto one = readEvents(dev.fd, 1);
      ASSERT_EQ(one.size(), 1u) << "the marker never came";
      if (one[0].code == SYN_DROPPED && one[0].time.tv_sec == marker) break;
      got.push_back({one[0].type, one[0].code, one[0].value});
    }
    EXPECT_TRUE(got == step.passed);
  }
  // EVIOCGABS answers the last value passed on.
  input_absinfo info{};
  ASSERT_EQ(ioctl(dev.fd, EVIOCGABS(ABS_X), &info), 0);
  EXPECT_EQ(info.value, 200);
  EXPECT_EQ(info.fuzz, 8);
}

// Everything a non-blocking descriptor has queued now.
std::vector<input_event> drain(int fd) {
  std::vector<input_event> events;
  input_event buf[16];
  ssize_t r;
  while ((r = read(fd, buf, sizeof buf)) > 0) {
    events.insert(events.end(), buf, buf + r / static_cast<ssize_t>(sizeof(input_event)));
  }
  return events;
}

input_event ev(uint16_t type, uint16_t code, int32_t value, long sec = 0) {
  input_event e{};
  e.time.tv_sec = sec;
  e.type = type;
  e.code = code;
  e.value = value;
  return e;
}

bool same(const std::vector<input_event>& a, const std::vector<input_event>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].type != b[i].type || a[i].code != b[i].code || a[i].value != b[i].value ||
        a[i].time.tv_sec != b[i].time.tv_sec) {
      return false;
    }
  }
  return true;
}

// evdev gives every open file a queue of its own: each gets every event,
// and a copy of a descriptor (dup) shares its file's queue. A reader gets
// a packet once its SYN_REPORT came.
TEST(InputDevice, EveryOpenFileGetsEveryEventInItsOwnQueue) {
  Board board;
  board.accelerometerInput();
  Fd first(open("/dev/input/event3", O_RDONLY | O_NONBLOCK));
  Fd second(open("/dev/input/event3", O_RDONLY | O_NONBLOCK));
  ASSERT_GE(first.fd, 0);
  ASSERT_GE(second.fd, 0);
  Fd copy(dup(first.fd));
  ASSERT_TRUE(board.input().write({ev(EV_ABS, ABS_X, 7, 1)}));
  pollfd p[2] = {{first.fd, POLLIN, 0}, {second.fd, POLLIN, 0}};
  EXPECT_EQ(poll(p, 2, 0), 0) << "a packet without its SYN_REPORT is not readable";
  errno = 0;
  input_event one;
  EXPECT_EQ(read(first.fd, &one, sizeof one), -1);
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_TRUE(board.input().write({ev(EV_SYN, SYN_REPORT, 0, 1)}));
  ASSERT_TRUE(board.input().sample(1, 2, 3, {2, 0}));
  const std::vector<input_event> all = {
      ev(EV_ABS, ABS_X, 7, 1), ev(EV_SYN, SYN_REPORT, 0, 1), ev(EV_ABS, ABS_X, 1, 2),
      ev(EV_ABS, ABS_Y, 2, 2), ev(EV_ABS, ABS_Z, 3, 2),      ev(EV_SYN, SYN_REPORT, 0, 2)};
  EXPECT_TRUE(same(readEvents(second.fd, all.size()), all)) << "the second reader";
  // The copy reads the first file's queue: what one of them reads the
  // other does not get again.
  EXPECT_TRUE(same(readEvents(copy.fd, 2), {all[0], all[1]}));
  EXPECT_TRUE(same(drain(first.fd), {all.begin() + 2, all.end()})) << "the first reader";
  EXPECT_TRUE(drain(copy.fd).empty());
  // A reader opened now gets only what comes after its open.
  Fd late(open("/dev/input/event3", O_RDONLY | O_NONBLOCK));
  ASSERT_GE(late.fd, 0);
  EXPECT_TRUE(drain(late.fd).empty());
}

// A queue holds 127 events (evdev's ring of 128, as evdev sizes it for
// three axes). The event that finds it full empties it and stays, after a
// SYN_DROPPED stamped with its time; the reader gets both once the packet
// in progress ends, then whole packets again. A reader that keeps reading
// loses nothing meanwhile.
TEST(InputDevice, AQueueThatOverflowsGivesSynDroppedAndThenWholePackets) {
  struct Case {
    const char* name;
    std::vector<uint16_t> axes;  // each packet: these axes, then SYN_REPORT
  };
  const Case kCases[] = {
      {"four-event packets: the SYN_REPORT overflows", {ABS_X, ABS_Y, ABS_Z}},
      {"three-event packets: an axis overflows", {ABS_X, ABS_Y}},
  };
  constexpr int kOverflowingEvent = 127;  // 0-based: the 128th event queued
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Board board;
    board.accelerometerInput();
    Fd idle(open("/dev/input/event3", O_RDONLY | O_NONBLOCK));
    Fd busy(open("/dev/input/event3", O_RDONLY | O_NONBLOCK));
    ASSERT_GE(idle.fd, 0);
    ASSERT_GE(busy.fd, 0);
    const int perPacket = static_cast<int>(c.axes.size()) + 1;
    const int overflowing = kOverflowingEvent / perPacket;
    const int packets = overflowing + 5;
    std::vector<input_event> sent, busyGot;
    for (int k = 0; k < packets; ++k) {
      std::vector<input_event> packet;
      for (uint16_t axis : c.axes) packet.push_back(ev(EV_ABS, axis, (k + 1) * (axis + 1), k + 1));
      packet.push_back(ev(EV_SYN, SYN_REPORT, 0, k + 1));
      sent.insert(sent.end(), packet.begin(), packet.end());
      EXPECT_EQ(board.input().offer(packet), k != overflowing) << "packet " << k;
      const auto got = drain(busy.fd);
      busyGot.insert(busyGot.end(), got.begin(), got.end());
    }
    EXPECT_TRUE(same(busyGot, sent)) << "the reader that kept reading";
    std::vector<input_event> expected = {ev(EV_SYN, SYN_DROPPED, 0, overflowing + 1)};
    expected.insert(expected.end(), sent.begin() + kOverflowingEvent, sent.end());
    const auto got = drain(idle.fd);
    EXPECT_TRUE(same(got, expected)) << got.size() << " events, " << expected.size() << " expected";
  }
}

// EVIOCGRAB gives one open file every event: the others get none until the
// grab ends, by EVIOCGRAB 0 or by the grabbing file's last close.
TEST(InputDevice, AGrabRoutesEventsToTheGrabberAlone) {
  Board board;
  board.accelerometerInput();
  int grabber = open("/dev/input/event3", O_RDONLY | O_NONBLOCK);
  Fd other(open("/dev/input/event3", O_RDONLY | O_NONBLOCK));
  ASSERT_GE(grabber, 0);
  ASSERT_GE(other.fd, 0);
  ASSERT_EQ(ioctl(grabber, EVIOCGRAB, 1), 0);
  errno = 0;
  EXPECT_EQ(ioctl(other.fd, EVIOCGRAB, 1), -1);
  EXPECT_EQ(errno, EBUSY);
  ASSERT_TRUE(board.input().sample(1, 2, 3, {1, 0}));
  EXPECT_EQ(readEvents(grabber, 4).size(), 4u);
  EXPECT_TRUE(drain(other.fd).empty()) << "an event reached a file that is not the grabber";
  ASSERT_EQ(ioctl(grabber, EVIOCGRAB, 0), 0);
  ASSERT_TRUE(board.input().sample(4, 5, 6, {2, 0}));
  EXPECT_EQ(readEvents(other.fd, 4).size(), 4u) << "released by EVIOCGRAB 0";
  EXPECT_EQ(drain(grabber).size(), 4u);
  // Grabbed again through a copy, which shares the file: the grab lasts
  // until the last of them is closed.
  const int copy = dup(grabber);
  ASSERT_EQ(ioctl(copy, EVIOCGRAB, 1), 0);
  close(grabber);
  ASSERT_TRUE(board.input().sample(7, 8, 9, {3, 0}));
  EXPECT_EQ(readEvents(copy, 4).size(), 4u);
  EXPECT_TRUE(drain(other.fd).empty()) << "the grab ended before the file's last close";
  // umockdev learns of the close on its own thread: wait for it.
  close(copy);
  for (int i = 0; i < 1000 && board.input().grabbed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(board.input().grabbed()) << "the grab outlived its file";
  ASSERT_TRUE(board.input().sample(10, 11, 12, {4, 0}));
  const auto got = readEvents(other.fd, 4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].value, 10);
}

// The board holds one queue per open file, whatever a program on it does:
// asking again for a queue on a file that has one is refused, and the
// queues of closed files go before a new one is made, events or none (a
// program that opens and closes the device while nothing happens would
// otherwise pile up descriptors in the board's process).
TEST(InputDevice, TheBoardHoldsOneQueuePerOpenFile) {
  Board board;
  board.accelerometerInput();
  Fd first(open("/dev/input/event3", O_RDONLY | O_NONBLOCK));
  ASSERT_GE(first.fd, 0);
  ASSERT_EQ(board.heldDescriptors().size(), 1u);
  errno = 0;
  EXPECT_EQ(ioctl(first.fd, testbed::records::kEvdevQueueRequest, 0), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(board.heldDescriptors().size(), 1u);

  constexpr int kCycles = 40;
  for (int i = 0; i < kCycles; ++i) {
    const int fd = open("/dev/input/event3", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // The grab tells when umockdev has seen the close, on its own thread.
    ASSERT_EQ(ioctl(fd, EVIOCGRAB, 1), 0);
    close(fd);
    for (int wait = 0; wait < 1000 && board.input().grabbed(); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(board.input().grabbed()) << "cycle " << i;
  }
  Fd last(open("/dev/input/event3", O_RDONLY | O_NONBLOCK));
  ASSERT_GE(last.fd, 0);
  EXPECT_EQ(board.heldDescriptors().size(), 2u) << "queues of closed files were kept";
  // Both live files still get every event.
  ASSERT_TRUE(board.input().sample(1, 2, 3, {1, 0}));
  EXPECT_EQ(readEvents(first.fd, 4).size(), 4u);
  EXPECT_EQ(readEvents(last.fd, 4).size(), 4u);
}

TEST(InputDevice, ReadsAreWholeEventsAsEvdevHandsThemOut) {
  Board board;
  board.accelerometerInput();
  Fd dev(open("/dev/input/event3", O_RDONLY | O_NONBLOCK));
  ASSERT_GE(dev.fd, 0);
  ASSERT_TRUE(board.input().sample(1, 2, 3, {5, 0}));
  pollfd p{dev.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  char buf[3 * sizeof(input_event)];
  errno = 0;
  EXPECT_EQ(read(dev.fd, buf, sizeof(input_event) - 1), -1) << "less than one event";
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(read(dev.fd, buf, 0), 0);
  // Room for one and a half events: one comes.
  EXPECT_EQ(read(dev.fd, buf, sizeof(input_event) * 3 / 2),
            static_cast<ssize_t>(sizeof(input_event)));
  EXPECT_EQ(read(dev.fd, buf, sizeof buf), static_cast<ssize_t>(3 * sizeof(input_event)));
  errno = 0;
  EXPECT_EQ(read(dev.fd, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(InputDevice, RemovedDeviceAnswersAsEvdevDoes) {
  struct Case {
    const char* name;
    bool eventsQueued;
    short revents;
  };
  const Case kCases[] = {
      {"nothing queued", false, POLLERR | POLLHUP},
      {"events left unread", true, POLLIN | POLLERR | POLLHUP},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Board board;
    board.accelerometerInput();
    Fd dev(open("/dev/input/event3", O_RDONLY));
    ASSERT_GE(dev.fd, 0);
    Fd copy(dup(dev.fd));
    std::thread remover;
    if (c.eventsQueued) {
      ASSERT_TRUE(board.input().sample(1, 2, 3));
      board.input().vanish(true);
    } else {
      // A reader that waits for events is woken by the removal.
      remover = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        board.input().vanish(false);
      });
    }
    pollfd p{dev.fd, POLLIN, 0};
    const int ready = poll(&p, 1, 5000);
    if (remover.joinable()) remover.join();
    ASSERT_EQ(ready, 1);
    EXPECT_EQ(p.revents, c.revents);
    // Level-triggered: asked again, poll says the same at once.
    pollfd both[2] = {{copy.fd, POLLIN, 0}, {-1, POLLIN, 0}};
    EXPECT_EQ(poll(both, 2, 0), 1);
    EXPECT_EQ(both[0].revents, c.revents);
    char buf[4 * sizeof(input_event)];
    for (int fd : {dev.fd, copy.fd}) {
      errno = 0;
      EXPECT_EQ(read(fd, buf, sizeof buf), -1) << "even with events queued";
      EXPECT_EQ(errno, ENODEV);
    }
    int result = 0;
    errno = 0;
    nameOf(dev.fd, 80, &result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_FALSE(board.input().sample(1, 2, 3));
  }
}

TEST(InputDevice, RemovalOfOneDeviceLeavesTheOthersAlone) {
  Board board;
  board.accelerometerInput(3).inputDevice("gpio-keys", 4);
  Fd gone(open("/dev/input/event3", O_RDONLY | O_NONBLOCK));
  Fd kept(open("/dev/input/event4", O_RDONLY | O_NONBLOCK));
  ASSERT_GE(gone.fd, 0);
  ASSERT_GE(kept.fd, 0);
  board.input(3).vanish();
  ASSERT_TRUE(board.input(4).write({{{}, EV_KEY, KEY_POWER, 1}, {{}, EV_SYN, SYN_REPORT, 0}}));
  pollfd p[2] = {{gone.fd, POLLIN, 0}, {kept.fd, POLLIN, 0}};
  ASSERT_EQ(poll(p, 2, 1000), 2);
  EXPECT_EQ(p[0].revents, POLLERR | POLLHUP);
  EXPECT_EQ(p[1].revents, POLLIN);
  input_event e{};
  EXPECT_EQ(read(kept.fd, &e, sizeof e), static_cast<ssize_t>(sizeof e));
  EXPECT_EQ(e.code, KEY_POWER);
}

}  // namespace
