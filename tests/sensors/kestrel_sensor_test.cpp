// The accelerometer driver on the board: conversions, timestamps, the bytes
// written to its attributes, and samples while off.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <iterator>
#include <limits>
#include <thread>
#include <string>

#include "tests/sensors/sensors_fixture.h"

namespace sensors_test {
namespace {

// One count is 1/256 of standard gravity.
float metres(int32_t counts) { return static_cast<float>(counts) * (GRAVITY_EARTH / 256.0f); }

int64_t nanos(timeval t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_usec) * 1000;
}

// The whole record the driver must deliver.
sensors_event_t expectedEvent(float x, float y, float z, int64_t timestamp) {
  sensors_event_t e{};
  e.version = sizeof(sensors_event_t);
  e.sensor = 0;
  e.type = SENSOR_TYPE_ACCELEROMETER;
  e.timestamp = timestamp;
  e.data[0] = x;
  e.data[1] = y;
  e.data[2] = z;
  return e;
}

void expectSameRecord(const sensors_event_t& got, const sensors_event_t& want) {
  EXPECT_EQ(got.version, want.version);
  EXPECT_EQ(got.sensor, want.sensor);
  EXPECT_EQ(got.type, want.type);
  EXPECT_EQ(got.timestamp, want.timestamp);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got.data[i], want.data[i]) << "data word " << i;
  EXPECT_EQ(memcmp(&got, &want, sizeof got), 0) << "the rest of the record differs";
}

const std::string kOn("1\0", 2);
const std::string kOff("0\0", 2);

class Accelerometer : public SensorsDeviceTest {
 protected:
  void SetUp() override {
    board.accelerometerInput(kEventNumber);
    openDevice();
  }
};

TEST_F(Accelerometer, SwitchesOnAtOpenAndOffAtClose) {
  EXPECT_EQ(writesTo(kEnablePath), std::vector<std::string>{kOn});
  EXPECT_EQ(input().attribute("enable"), kOn);
  EXPECT_EQ(input().attribute("poll_delay"), "0");
  closeDevice();
  EXPECT_EQ(writesTo(kEnablePath), (std::vector<std::string>{kOn, kOff}));
}

TEST_F(Accelerometer, ClosingWhileOffWritesNothing) {
  ASSERT_EQ(dev->activate(dev, 0, 0), 0);
  const size_t writes = board.attributeWrites().size();
  closeDevice();
  EXPECT_EQ(board.attributeWrites().size(), writes);
}

TEST_F(Accelerometer, EnableWritesOnlyChanges) {
  EXPECT_EQ(dev->activate(dev, 0, 1), 0);  // already on
  EXPECT_EQ(dev->activate(dev, 0, 0), 0);
  EXPECT_EQ(dev->activate(dev, 0, 0), 0);  // already off
  EXPECT_EQ(dev->activate(dev, 0, 7), 0);  // any non-zero value is "on"
  EXPECT_EQ(dev->activate(dev, 0, -1), 0);
  EXPECT_EQ(writesTo(kEnablePath), (std::vector<std::string>{kOn, kOff, kOn}));
}

TEST_F(Accelerometer, SetDelayWritesDecimalNanosecondsWithTheirNul) {
  struct Case {
    int64_t ns;
    std::string text;
  };
  const Case cases[] = {
      {20000000, std::string("20000000\0", 9)},  // 20 ms: eight digits and a NUL
      {0, std::string("0\0", 2)},
      {-5, std::string("-5\0", 3)},
      {std::numeric_limits<int64_t>::max(), std::string("9223372036854775807\0", 20)},
      {std::numeric_limits<int64_t>::min(), std::string("-9223372036854775808\0", 21)},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(dev->setDelay(dev, 0, c.ns), 0);
    EXPECT_EQ(input().attribute("poll_delay"), c.text);
    expected.push_back(c.text);
  }
  // Written whether on or off, and never compared with the last value.
  ASSERT_EQ(dev->activate(dev, 0, 0), 0);
  EXPECT_EQ(dev->setDelay(dev, 0, 20000000), 0);
  expected.push_back(cases[0].text);
  EXPECT_EQ(writesTo(kPollDelayPath), expected);
}

TEST_F(Accelerometer, AttributesThatCannotBeOpenedFailWithTheirPath) {
  ASSERT_EQ(unlink(board.hostPath(kEnablePath).c_str()), 0);
  ASSERT_EQ(unlink(board.hostPath(kPollDelayPath).c_str()), 0);
  const std::string enableLine = std::string("KestrelSensor::enable sysfs = ") + kEnablePath +
                                 ", fd = -1";
  const std::string delayLine = std::string("KestrelSensor::setDelay sysfs = ") + kPollDelayPath +
                                ", fd = -1";
  log.expectError(kTag, enableLine);
  log.expectError(kTag, delayLine);

  EXPECT_EQ(dev->activate(dev, 0, 0), -1);
  EXPECT_EQ(dev->setDelay(dev, 0, 20000000), -1);
  EXPECT_EQ(log.count(ANDROID_LOG_ERROR, kTag, enableLine), 1u);
  EXPECT_EQ(log.count(ANDROID_LOG_ERROR, kTag, delayLine), 1u);
  // The failed switch-off left the sensor on: samples still arrive.
  const timeval t{1, 0};
  ASSERT_TRUE(input().sample(1, 2, 3, t));
  expectEventLine(metres(1), metres(2), metres(3));
  std::vector<sensors_event_t> events;
  ASSERT_EQ(poll(4, &events), 1);
  // Close tries to switch off once more and fails the same way.
  closeDevice();
  EXPECT_EQ(log.count(ANDROID_LOG_ERROR, kTag, enableLine), 2u);
}

TEST_F(Accelerometer, ConvertsCountsAndStampsTheSyncTime) {
  const timeval t{12, 345678};
  ASSERT_TRUE(input().sample(256, 0, -256, t));
  expectEventLine(metres(256), 0.0f, metres(-256));
  std::vector<sensors_event_t> events;
  ASSERT_EQ(poll(8, &events), 1);
  expectSameRecord(events[0], expectedEvent(GRAVITY_EARTH, 0.0f, -GRAVITY_EARTH, 12345678000));
  EXPECT_EQ(log.count(ANDROID_LOG_ERROR, kTag,
                      "event->x = 9.806650, event->y = 0.000000, event->z = -9.806650"),
            1u);
}

TEST_F(Accelerometer, ConvertsEveryCountExactlyAndAnyTime) {
  struct Case {
    int32_t x, y, z;
    timeval time;
  };
  const Case cases[] = {
      {1, -1, 0, {0, 0}},
      {511, -512, 128, {0, 999999}},
      {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(), 3, {59, 1}},
      // Past 2038 and near the end of a 64-bit nanosecond count.
      {7, 8, 9, {4102444800, 5}},
      {-7, -8, -9, {9223372035, 854775}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(input().sample(c.x, c.y, c.z, c.time));
    expectEventLine(metres(c.x), metres(c.y), metres(c.z));
  }
  std::vector<sensors_event_t> events;
  while (events.size() < std::size(cases)) ASSERT_GT(poll(16, &events), 0);
  ASSERT_EQ(events.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    expectSameRecord(events[i],
                     expectedEvent(metres(c.x), metres(c.y), metres(c.z), nanos(c.time)));
  }
}

TEST_F(Accelerometer, KeepsAxesTheDeviceDidNotRepeat) {
  ASSERT_TRUE(input().sample(10, 20, 30, {1, 0}));
  // Only y, then a dropped-events report, which also delivers.
  ASSERT_TRUE(input().write({inputEvent(EV_ABS, ABS_Y, -40, {2, 0}),
                             inputEvent(EV_SYN, SYN_REPORT, 0, {2, 0})}));
  ASSERT_TRUE(input().dropped({3, 0}));
  // Axis codes beyond z and other event types change nothing.
  ASSERT_TRUE(input().write({inputEvent(EV_ABS, 3, 999, {4, 0}),
                             inputEvent(EV_KEY, KEY_A, 1, {4, 0}),
                             inputEvent(EV_SYN, SYN_REPORT, 0, {4, 0})}));
  expectEventLine(metres(10), metres(20), metres(30));
  expectEventLine(metres(10), metres(-40), metres(30));
  log.expectError(kTag, "KestrelSensor: unknown event (type=1, code=30)");

  std::vector<sensors_event_t> events;
  while (events.size() < 4) ASSERT_GT(poll(16, &events), 0);
  ASSERT_EQ(events.size(), 4u);
  expectSameRecord(events[0], expectedEvent(metres(10), metres(20), metres(30), 1000000000));
  expectSameRecord(events[1], expectedEvent(metres(10), metres(-40), metres(30), 2000000000));
  expectSameRecord(events[2], expectedEvent(metres(10), metres(-40), metres(30), 3000000000));
  expectSameRecord(events[3], expectedEvent(metres(10), metres(-40), metres(30), 4000000000));
  EXPECT_EQ(log.count(ANDROID_LOG_ERROR, kTag, "KestrelSensor: unknown event (type=1, code=30)"),
            1u);
}

TEST_F(Accelerometer, SamplesWhileOffAreConsumedAndTheLatestValuesKept) {
  std::vector<sensors_event_t> events;
  std::thread poller([&] { EXPECT_EQ(poll(4, &events), 1); });
  ASSERT_EQ(dev->activate(dev, 0, 0), 0);
  // The blocked poll reads the sample and delivers nothing; the key event
  // behind it (a packet of its own: evdev hands none over before its
  // SYN_REPORT) shows when the sample has been read.
  const std::string marker = "KestrelSensor: unknown event (type=1, code=30)";
  log.expectError(kTag, marker);
  ASSERT_TRUE(input().sample(100, 200, 300, {5, 0}));
  ASSERT_TRUE(input().write({inputEvent(EV_KEY, KEY_A, 1, {5, 0}),
                             inputEvent(EV_SYN, SYN_REPORT, 0, {5, 0})}));
  ASSERT_TRUE(log.waitForLine(ANDROID_LOG_ERROR, kTag, marker));
  ASSERT_TRUE(dev->activate(dev, 0, 1) == 0);
  ASSERT_TRUE(input().write({inputEvent(EV_ABS, ABS_Y, 1, {6, 0}),
                             inputEvent(EV_SYN, SYN_REPORT, 0, {6, 0})}));
  expectEventLine(metres(100), metres(1), metres(300));
  poller.join();
  ASSERT_EQ(events.size(), 1u);
  expectSameRecord(events[0], expectedEvent(metres(100), metres(1), metres(300), 6000000000));
  EXPECT_EQ(log.texts(kTag, ANDROID_LOG_ERROR).size(), 2u) << "a sample was logged while off";
}

TEST_F(Accelerometer, EventsBeyondTheRoomWaitForTheNextPoll) {
  // Two short samples fill the ring of four events; a third waits on the
  // device.
  ASSERT_TRUE(input().write({inputEvent(EV_ABS, ABS_Y, 1, {1, 0}),
                             inputEvent(EV_SYN, SYN_REPORT, 0, {1, 0}),
                             inputEvent(EV_ABS, ABS_Y, 2, {2, 0}),
                             inputEvent(EV_SYN, SYN_REPORT, 0, {2, 0})}));
  for (int y : {1, 2, 3}) expectEventLine(0.0f, metres(y), 0.0f);

  std::vector<sensors_event_t> events;
  ASSERT_EQ(poll(1, &events), 1);
  ASSERT_TRUE(input().write({inputEvent(EV_ABS, ABS_Y, 3, {3, 0}),
                             inputEvent(EV_SYN, SYN_REPORT, 0, {3, 0})}));
  // The second sample, still in the ring, comes before the new one.
  ASSERT_EQ(poll(8, &events), 2);
  ASSERT_EQ(events.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    expectSameRecord(events[i], expectedEvent(0.0f, metres(i + 1), 0.0f, (i + 1) * 1000000000LL));
  }
}

TEST_F(Accelerometer, FloodIsDeliveredWholeInOrder) {
  constexpr int kSamples = 500;
  // A pseudo-terminal with kilobytes queued may hand out part of a record,
  // which a real evdev node never does: the writer stays a few samples ahead.
  constexpr int kAhead = 8;
  std::atomic<int> delivered{0};
  std::thread writer([&] {
    for (int i = 0; i < kSamples; ++i) {
      ASSERT_TRUE(waitUntil([&] { return i - delivered.load() < kAhead; }));
      // From 1: a first sample of 0, 0, 0 would equal the axes' values.
      ASSERT_TRUE(input().sample(i + 1, -i - 1, 2 * i + 2, {i, 0}));
    }
  });
  log.allowAllErrors();  // one line per event
  std::vector<sensors_event_t> events;
  while (events.size() < static_cast<size_t>(kSamples)) {
    const int got = poll(7, &events);
    ASSERT_GT(got, 0);
    ASSERT_LE(got, 7);
    delivered += got;
  }
  writer.join();
  ASSERT_EQ(events.size(), static_cast<size_t>(kSamples));
  for (int i = 0; i < kSamples; ++i) {
    ASSERT_EQ(events[i].timestamp, i * 1000000000LL) << i;
    ASSERT_EQ(events[i].data[1], metres(-i - 1)) << i;
  }
  for (const standin::LogLine& line : log.lines()) {
    if (line.priority >= ANDROID_LOG_ERROR) {
      EXPECT_EQ(line.text.rfind("event->x = ", 0), 0u) << line.text;
    }
  }
}

TEST_F(Accelerometer, PollRefusesRoomOfNoneOrLess) {
  EXPECT_EQ(poll(0), 0);
  EXPECT_EQ(poll(-1), -EINVAL);
  // Nothing was read by either: the sample is delivered next.
  ASSERT_TRUE(input().sample(1, 1, 1, {9, 0}));
  expectEventLine(metres(1), metres(1), metres(1));
  EXPECT_EQ(poll(0), 0);
  std::vector<sensors_event_t> events;
  ASSERT_EQ(poll(2, &events), 1);
}

}  // namespace
}  // namespace sensors_test
