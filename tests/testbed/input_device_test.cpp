// The evdev input devices: discovery, attributes, events, going away.
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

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

TEST(InputDevice, EventsReachAReaderWhole) {
  Board board;
  board.accelerometerInput();
  Fd dev(open("/dev/input/event3", O_RDONLY));
  ASSERT_GE(dev.fd, 0);
  ASSERT_TRUE(board.input().sample(256, 0, -256, {12, 345678}));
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

TEST(InputDevice, OfferDropsWhenNobodyReadsButKeepsRecordsWhole) {
  Board board;
  board.accelerometerInput();
  Fd dev(open("/dev/input/event3", O_RDONLY | O_NONBLOCK));
  ASSERT_GE(dev.fd, 0);
  // Three-event samples do not divide the queue's size, so some offer
  // is taken only in part.
  int taken = 0;
  for (int i = 0; i < 100000 && board.input().offer({{{}, EV_ABS, ABS_X, i},
                                                      {{}, EV_ABS, ABS_Y, i},
                                                      {{}, EV_SYN, SYN_REPORT, 0}});
       ++i) {
    ++taken;
  }
  ASSERT_LT(taken, 100000) << "the queue never filled";
  // Drain, then offer again: the cut record is finished first.
  size_t total = 0;
  char buf[4096];
  for (int rounds = 0; rounds < 1000; ++rounds) {
    ssize_t r;
    while ((r = read(dev.fd, buf, sizeof buf)) > 0) total += static_cast<size_t>(r);
    if (board.input().offer({{{}, EV_SYN, SYN_REPORT, 0}})) break;
  }
  ssize_t r;
  while ((r = read(dev.fd, buf, sizeof buf)) > 0) total += static_cast<size_t>(r);
  EXPECT_EQ(total % sizeof(input_event), 0u) << "a record was cut";
  EXPECT_EQ(total / sizeof(input_event), 3u * taken + 1);
}

TEST(InputDevice, DeviceThatGoesAwayHangsUpItsReader) {
  Board board;
  board.accelerometerInput();
  Fd dev(open("/dev/input/event3", O_RDONLY));
  ASSERT_GE(dev.fd, 0);
  board.input().vanish();
  pollfd p{dev.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_NE(p.revents & (POLLHUP | POLLERR), 0);
  char buf[16];
  EXPECT_LE(read(dev.fd, buf, sizeof buf), 0);
  int result = 0;
  errno = 0;
  nameOf(dev.fd, 80, &result);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_FALSE(board.input().sample(1, 2, 3));
}

}  // namespace
