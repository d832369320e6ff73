// The event ring, fed through a pipe standing in for the input device.
#include "sensors/input_event_circular_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <deque>
#include <random>
#include <vector>

namespace {

constexpr unsigned int kCapacity = 4;  // the accelerometer's ring

input_event absEvent(int32_t value) {
  input_event e{};
  e.type = EV_ABS;
  e.code = ABS_X;
  e.value = value;
  return e;
}

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    // The first slot is where an empty ring points.
    const input_event* out = nullptr;
    ring_.readEvent(&out);
    first_ = out;
  }
  void TearDown() override {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }

  // Writes events with values first, first+1, ... in one write.
  void put(int32_t first, int count) {
    std::vector<input_event> events;
    for (int i = 0; i < count; ++i) events.push_back(absEvent(first + i));
    const size_t bytes = events.size() * sizeof(input_event);
    ASSERT_EQ(write(fds_[1], events.data(), bytes), static_cast<ssize_t>(bytes));
  }

  int queuedBytes() const {
    int n = -1;
    ioctl(fds_[0], FIONREAD, &n);
    return n;
  }

  // Reads and consumes one event; checks its value and the slot it sits in.
  void expectNext(int32_t value, ptrdiff_t slot) {
    const input_event* out = nullptr;
    ASSERT_TRUE(ring_.readEvent(&out));
    EXPECT_EQ(out->value, value);
    EXPECT_EQ(out - first_, slot);
    ring_.next();
  }

  int fds_[2] = {-1, -1};
  InputEventCircularReader ring_{kCapacity};
  const input_event* first_ = nullptr;
};

TEST_F(RingTest, NewRingIsEmptyAndPointsAtItsFirstSlot) {
  const input_event* out = nullptr;
  EXPECT_FALSE(ring_.readEvent(&out));
  EXPECT_NE(out, nullptr);
  EXPECT_EQ(out, first_);
}

TEST_F(RingTest, FillTakesAtMostTheFreeRoomInOneRead) {
  put(1, 6);
  EXPECT_EQ(ring_.fill(fds_[0]), 4);
  EXPECT_EQ(queuedBytes(), static_cast<int>(2 * sizeof(input_event)));
  for (int i = 0; i < 4; ++i) expectNext(1 + i, i);
  const input_event* out = nullptr;
  EXPECT_FALSE(ring_.readEvent(&out));
}

TEST_F(RingTest, FullRingIsNotRead) {
  put(1, 5);
  ASSERT_EQ(ring_.fill(fds_[0]), 4);
  EXPECT_EQ(ring_.fill(fds_[0]), 0);
  EXPECT_EQ(queuedBytes(), static_cast<int>(sizeof(input_event)));
  // A full ring is not read at all, not even from a descriptor that is not
  // open.
  EXPECT_EQ(ring_.fill(-1), 0);
}

TEST_F(RingTest, EndOfFileAddsNothing) {
  close(fds_[1]);
  fds_[1] = -1;
  EXPECT_EQ(ring_.fill(fds_[0]), 0);
  const input_event* out = nullptr;
  EXPECT_FALSE(ring_.readEvent(&out));
}

TEST_F(RingTest, FailedReadsLeaveTheRingUnchanged) {
  put(1, 1);
  ASSERT_EQ(ring_.fill(fds_[0]), 1);

  // A read that is not a whole number of events: its bytes are dropped.
  const char partial[sizeof(input_event) + 4] = {};
  ASSERT_EQ(write(fds_[1], partial, sizeof partial), static_cast<ssize_t>(sizeof partial));
  EXPECT_EQ(ring_.fill(fds_[0]), -EINVAL);
  EXPECT_EQ(queuedBytes(), 0);

  // A descriptor that is not open.
  EXPECT_EQ(ring_.fill(-1), -EBADF);
  // Nothing to read on a non-blocking descriptor.
  ASSERT_EQ(fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(ring_.fill(fds_[0]), -EAGAIN);

  // The one good event is still the only one, and the next fill lands right
  // behind it.
  put(2, 1);
  EXPECT_EQ(ring_.fill(fds_[0]), 1);
  expectNext(1, 0);
  expectNext(2, 1);
  const input_event* out = nullptr;
  EXPECT_FALSE(ring_.readEvent(&out));
}

TEST_F(RingTest, ReadIntoTheOverflowAreaIsFoldedBackInOrder) {
  put(1, 3);
  ASSERT_EQ(ring_.fill(fds_[0]), 3);
  for (int i = 0; i < 3; ++i) expectNext(1 + i, i);

  // The first new event takes the last ring slot; the other two come in
  // through the overflow area and are copied to slots 0 and 1.
  put(4, 3);
  ASSERT_EQ(ring_.fill(fds_[0]), 3);
  expectNext(4, 3);
  expectNext(5, 0);
  expectNext(6, 1);
  // The write head ended at slot 2.
  put(7, 1);
  ASSERT_EQ(ring_.fill(fds_[0]), 1);
  expectNext(7, 2);
}

TEST_F(RingTest, FillEndingExactlyAtTheRingEndFoldsTheNextOne) {
  put(1, 4);
  ASSERT_EQ(ring_.fill(fds_[0]), 4);
  for (int i = 0; i < 4; ++i) expectNext(1 + i, i);
  put(5, 2);
  ASSERT_EQ(ring_.fill(fds_[0]), 2);
  expectNext(5, 0);
  expectNext(6, 1);
}

TEST_F(RingTest, UnreadEventsComeBeforeTheNextFill) {
  put(1, 4);
  ASSERT_EQ(ring_.fill(fds_[0]), 4);
  expectNext(1, 0);
  expectNext(2, 1);
  put(5, 4);
  EXPECT_EQ(ring_.fill(fds_[0]), 2);  // only the two free slots
  expectNext(3, 2);
  expectNext(4, 3);
  expectNext(5, 0);
  expectNext(6, 1);
  EXPECT_EQ(ring_.fill(fds_[0]), 2);
  expectNext(7, 2);
  expectNext(8, 3);
}

// Random batches and partial consumption against a plain queue: every
// event comes out once, in order, whatever the positions of the cursors.
TEST_F(RingTest, RandomBatchesKeepArrivalOrder) {
  std::mt19937 random(20261215);
  std::deque<int32_t> inPipe, inRing;
  int32_t nextValue = 1;
  for (int round = 0; round < 2000; ++round) {
    const int writeCount = static_cast<int>(random() % 6);
    if (writeCount) {
      put(nextValue, writeCount);
      for (int i = 0; i < writeCount; ++i) inPipe.push_back(nextValue++);
    }
    if (!inPipe.empty()) {
      const size_t expected = std::min(inPipe.size(), kCapacity - inRing.size());
      ASSERT_EQ(ring_.fill(fds_[0]), static_cast<ssize_t>(expected));
      for (size_t i = 0; i < expected; ++i) {
        inRing.push_back(inPipe.front());
        inPipe.pop_front();
      }
    }
    const size_t consume = random() % (inRing.size() + 1);
    for (size_t i = 0; i < consume; ++i) {
      const input_event* out = nullptr;
      ASSERT_TRUE(ring_.readEvent(&out));
      ASSERT_GE(out - first_, 0);
      ASSERT_LT(out - first_, static_cast<ptrdiff_t>(kCapacity));
      ASSERT_EQ(out->value, inRing.front()) << "round " << round;
      inRing.pop_front();
      ring_.next();
    }
    const input_event* out = nullptr;
    ASSERT_EQ(ring_.readEvent(&out), !inRing.empty());
  }
}

}  // namespace
