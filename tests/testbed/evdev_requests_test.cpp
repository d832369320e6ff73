// evdev's description requests and grab on the simulated accelerometer,
// asked through real ioctls as evtest, evemu and libevdev ask them.
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/testbed.h"

// Whole records compared and shown field by field (found by argument lookup:
// the record is the kernel's, in the global namespace).
static bool operator==(const input_absinfo& a, const input_absinfo& b) {
  return memcmp(&a, &b, sizeof a) == 0;
}

static void PrintTo(const input_absinfo& i, std::ostream* os) {
  *os << "{value " << i.value << ", min " << i.minimum << ", max " << i.maximum << ", fuzz "
      << i.fuzz << ", flat " << i.flat << ", resolution " << i.resolution << "}";
}

namespace {

using testbed::Board;

constexpr size_t kLong = sizeof(unsigned long);

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// One request's outcome: its result, errno, and the bytes it left in a
// buffer that was filled with 0xAA before.
struct Answer {
  int result = 0;
  int error = 0;
  std::vector<unsigned char> bytes;
};

Answer ask(int fd, unsigned long code, size_t bufferBytes = 256) {
  Answer a;
  a.bytes.assign(bufferBytes, 0xAA);
  errno = 0;
  a.result = ioctl(fd, code, a.bytes.data());
  a.error = a.result < 0 ? errno : 0;
  return a;
}

std::vector<unsigned char> bitmap(size_t bytes, std::vector<unsigned> bits) {
  std::vector<unsigned char> out(bytes, 0);
  for (unsigned b : bits) out[b / 8] |= static_cast<unsigned char>(1u << (b % 8));
  return out;
}

input_absinfo absinfo(int fd, unsigned axis) {
  input_absinfo info{};
  EXPECT_EQ(ioctl(fd, EVIOCGABS(axis), &info), 0) << "axis " << axis << ": " << strerror(errno);
  return info;
}

TEST(EvdevRequests, DescribeTheAccelerometerAsEvdevDoes) {
  Board board;
  board.accelerometerInput();
  Fd dev(open("/dev/input/event3", O_RDONLY));
  ASSERT_GE(dev.fd, 0);

  // Bitmaps: as many bytes as the kernel's map has (whole longs), or as
  // the buffer holds; the result is the number copied.
  struct Bits {
    const char* name;
    unsigned long code;
    size_t bytes;  // what comes back
    std::vector<unsigned> set;
  };
  const Bits kBits[] = {
      {"event types", EVIOCGBIT(0, 256), kLong, {EV_SYN, EV_ABS}},
      {"absolute axes", EVIOCGBIT(EV_ABS, 256), kLong, {ABS_X, ABS_Y, ABS_Z}},
      {"keys, none", EVIOCGBIT(EV_KEY, 256), (KEY_MAX / (8 * kLong) + 1) * kLong, {}},
      {"keys cut to the buffer", EVIOCGBIT(EV_KEY, 10), 10, {}},
      {"relative axes, none", EVIOCGBIT(EV_REL, 256), kLong, {}},
      {"switches, none", EVIOCGBIT(EV_SW, 256), kLong, {}},
      {"properties", EVIOCGPROP(256), kLong, {INPUT_PROP_ACCELEROMETER}},
      {"key state", EVIOCGKEY(256), (KEY_MAX / (8 * kLong) + 1) * kLong, {}},
      {"LED state", EVIOCGLED(3), 3, {}},
      {"switch state", EVIOCGSW(256), kLong, {}},
  };
  for (const Bits& b : kBits) {
    SCOPED_TRACE(b.name);
    const Answer a = ask(dev.fd, b.code);
    ASSERT_EQ(a.result, static_cast<int>(b.bytes)) << strerror(a.error);
    EXPECT_EQ(std::vector<unsigned char>(a.bytes.begin(), a.bytes.begin() + b.bytes),
              bitmap(b.bytes, b.set));
    EXPECT_EQ(a.bytes[b.bytes], 0xAA) << "written past what it copied";
  }

  // Refusals, with evdev's error for each.
  struct Refusal {
    const char* name;
    unsigned long code;
    int error;
  };
  const Refusal kRefusals[] = {
      {"a type without a map (EV_REP)", EVIOCGBIT(EV_REP, 256), EINVAL},
      {"no physical path", EVIOCGPHYS(256), ENOENT},
      {"no unique id", EVIOCGUNIQ(256), ENOENT},
      {"no autorepeat", EVIOCGREP, ENOSYS},
      {"no force feedback", EVIOCRMFF, ENOSYS},
      {"no multi-touch slots", EVIOCGMTSLOTS(64), EINVAL},
      {"no key codes", EVIOCGKEYCODE, EINVAL},
      {"an unknown evdev request", _IOR('E', 0x9f, int), EINVAL},
      {"another driver's request", _IOR('i', 0x01, int), EINVAL},
  };
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.name);
    const Answer a = ask(dev.fd, r.code);
    EXPECT_EQ(a.result, -1);
    EXPECT_EQ(a.error, r.error) << strerror(a.error);
  }

  int effects = -1;
  EXPECT_EQ(ioctl(dev.fd, EVIOCGEFFECTS, &effects), 0);
  EXPECT_EQ(effects, 0);

  // Axes: counts of 1/256 g, +-2 g; axes the device lacks read as zeros.
  for (unsigned axis : {ABS_X, ABS_Y, ABS_Z}) {
    SCOPED_TRACE(axis);
    EXPECT_EQ(absinfo(dev.fd, axis), (input_absinfo{0, -512, 512, 0, 0, 256}));
  }
  EXPECT_EQ(absinfo(dev.fd, ABS_RX), (input_absinfo{}));
  // A shorter buffer gets the start of the record only.
  Answer shortAbs = ask(dev.fd, _IOC(_IOC_READ, 'E', 0x40 + ABS_Y, 8), 16);
  EXPECT_EQ(shortAbs.result, 0);
  EXPECT_EQ(shortAbs.bytes[8], 0xAA);
}

TEST(EvdevRequests, AxisValuesFollowTheDriverAndCanBeReplaced) {
  Board board;
  board.accelerometerInput();
  Fd dev(open("/dev/input/event3", O_RDONLY));
  ASSERT_GE(dev.fd, 0);
  // Recorded when reported, before anyone reads the events.
  ASSERT_TRUE(board.input().sample(12, -300, 256));
  EXPECT_EQ(absinfo(dev.fd, ABS_X).value, 12);
  EXPECT_EQ(absinfo(dev.fd, ABS_Y).value, -300);
  EXPECT_EQ(absinfo(dev.fd, ABS_Z).value, 256);
  // Codes the device does not declare are not passed on.
  ASSERT_TRUE(board.input().event(EV_ABS, ABS_RX, 99));
  EXPECT_EQ(absinfo(dev.fd, ABS_RX).value, 0);

  // EVIOCSABS replaces the record; an older, shorter record clears the
  // resolution; the multi-touch slot axis cannot be set.
  const input_absinfo set{5, -100, 100, 2, 1, 64};
  ASSERT_EQ(ioctl(dev.fd, EVIOCSABS(ABS_X), &set), 0);
  EXPECT_EQ(absinfo(dev.fd, ABS_X), set);
  ASSERT_EQ(ioctl(dev.fd, _IOC(_IOC_WRITE, 'E', 0xc0 + ABS_Y, 20), &set), 0);
  EXPECT_EQ(absinfo(dev.fd, ABS_Y), (input_absinfo{5, -100, 100, 2, 1, 0}));
  errno = 0;
  EXPECT_EQ(ioctl(dev.fd, EVIOCSABS(ABS_MT_SLOT), &set), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(EvdevRequests, GrabIsExclusiveToOneDescriptorUntilReleasedOrClosed) {
  Board board;
  board.accelerometerInput();
  Fd first(open("/dev/input/event3", O_RDONLY));
  Fd second(open("/dev/input/event3", O_RDONLY));
  ASSERT_GE(first.fd, 0);
  ASSERT_GE(second.fd, 0);
  auto grab = [](int fd, long on) {
    errno = 0;
    return ioctl(fd, EVIOCGRAB, on) == 0 ? 0 : errno;
  };
  EXPECT_EQ(grab(first.fd, 1), 0);
  EXPECT_EQ(grab(second.fd, 1), EBUSY);
  EXPECT_EQ(grab(first.fd, 1), EBUSY) << "a second grab by the holder";
  EXPECT_EQ(grab(second.fd, 0), EINVAL) << "a release by another descriptor";
  EXPECT_EQ(grab(first.fd, 0), 0);
  EXPECT_EQ(grab(first.fd, 0), EINVAL) << "a release of nothing";
  EXPECT_EQ(grab(second.fd, 1), 0);

  // Closing the holder ends its grab. umockdev learns of the close on its
  // own thread, so the next grab may come before it: wait for it a while.
  close(second.fd);
  second.fd = -1;
  int error = EBUSY;
  for (int i = 0; i < 100 && error == EBUSY; ++i) {
    error = grab(first.fd, 1);
    if (error == EBUSY) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(error, 0);
}

TEST(EvdevRequests, FailWithEnodevOnceTheDeviceIsGone) {
  Board board;
  board.accelerometerInput();
  Fd dev(open("/dev/input/event3", O_RDONLY));
  ASSERT_GE(dev.fd, 0);
  board.input().vanish();
  for (unsigned long code : std::vector<unsigned long>{EVIOCGBIT(0, 256), EVIOCGABS(ABS_X),
                                                       EVIOCGPROP(256)}) {
    const Answer a = ask(dev.fd, code);
    EXPECT_EQ(a.result, -1);
    EXPECT_EQ(a.error, ENODEV) << strerror(a.error);
  }
  EXPECT_EQ(ask(dev.fd, EVIOCGRAB).error, ENODEV);
}

}  // namespace
