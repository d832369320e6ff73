// Pure logic of the engine and the port: the drop-oldest slot ring behind
// the delivery queues, the growing queue behind the status reports, and the
// names of the receiver line's speeds.
#include <gtest/gtest.h>
#include <termios.h>

#include <algorithm>
#include <deque>
#include <string>

#include "gps/delivery_ring.h"
#include "gps/growing_queue.h"
#include "gps/line_speed.h"

namespace {

// Drives a ring and a plain deque model side by side through pushes and pops.
TEST(DeliveryRing, KeepsTheNewestEntriesInOrderAndDropsTheOldest) {
  struct Case {
    const char* name;
    uint32_t capacity;
    std::string ops;  // 'p' push the next number, 'o' pop
  };
  const Case cases[] = {
      {"fills and drains", 3, "pppooo"},
      {"overflow drops the oldest", 3, "pppppooo"},
      {"pop on empty", 2, "oopo"},
      {"wraps many times", 4, "ppoppoppppppppoooooo"},
      {"one slot keeps only the newest", 1, "pppopo"},
      {"zero capacity acts as one", 0, "ppo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delivery_ring ring;
    delivery_ring_init(&ring, c.capacity);
    const uint32_t capacity = c.capacity == 0 ? 1 : c.capacity;
    ASSERT_EQ(ring.capacity, capacity);
    std::vector<int> slots(capacity, -1);
    std::deque<int> model;
    int next = 0, drops = 0, model_drops = 0;
    for (char op : c.ops) {
      if (op == 'p') {
        bool dropped = true;
        const uint32_t slot = delivery_ring_push(&ring, &dropped);
        ASSERT_LT(slot, capacity);
        slots[slot] = next;
        if (model.size() == capacity) {
          model.pop_front();
          ++model_drops;
        }
        model.push_back(next++);
        drops += dropped;
      } else {
        uint32_t slot = 12345;
        const bool got = delivery_ring_pop(&ring, &slot);
        ASSERT_EQ(got, !model.empty());
        if (got) {
          ASSERT_LT(slot, capacity);
          EXPECT_EQ(slots[slot], model.front());
          model.pop_front();
        } else {
          EXPECT_EQ(slot, 12345u) << "an empty pop leaves the slot alone";
        }
      }
      EXPECT_EQ(ring.count, model.size());
    }
    EXPECT_EQ(drops, model_drops);
  }
}

// Drives a growing queue and a deque model side by side: every entry pushed
// comes out, in order, across growth from any head position.
TEST(GrowingQueue, KeepsEveryEntryInOrderAcrossGrowth) {
  struct Case {
    const char* name;
    std::string ops;  // 'p' push the next number, 'o' pop
  };
  const Case cases[] = {
      {"empty pops", "oo"},
      {"fills the first slots exactly", "pppppppp" "oooooooo" "o"},
      {"grows from an empty head", std::string(100, 'p') + std::string(101, 'o')},
      {"grows while the entries wrap", "ppppppoooo" "pppppppppppp" + std::string(14, 'o')},
      {"grows twice while wrapped", "pppppoooo" + std::string(30, 'p') + "ooo" + std::string(20, 'p') +
                                        std::string(48, 'o')},
      {"a thousand without a pop", std::string(1000, 'p') + std::string(1000, 'o')},
  };
  struct Entry {
    int value;
    char padding[13];  // an odd size: slots are copied whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrowingQueue<Entry> queue;
    std::deque<int> model;
    int next = 0;
    size_t peak = 0;
    for (char op : c.ops) {
      if (op == 'p') {
        Entry e{};
        e.value = next;
        ASSERT_TRUE(queue.push(e));
        model.push_back(next++);
      } else {
        Entry e{-1, {}};
        const bool got = queue.pop(&e);
        ASSERT_EQ(got, !model.empty());
        if (got) {
          EXPECT_EQ(e.value, model.front());
          model.pop_front();
        } else {
          EXPECT_EQ(e.value, -1) << "an empty pop leaves the entry alone";
        }
      }
      ASSERT_EQ(queue.size(), model.size());
      if (model.empty()) {
        EXPECT_EQ(queue.front(), nullptr);
      } else {
        ASSERT_NE(queue.front(), nullptr);
        EXPECT_EQ(queue.front()->value, model.front());
      }
      // Growth doubles: the slots stay below twice the most ever held.
      peak = std::max(peak, model.size());
      EXPECT_LE(queue.size(), queue.capacity());
      EXPECT_LE(queue.capacity(), std::max<size_t>(GrowingQueue<Entry>::kFirstCapacity, 2 * peak));
    }
    queue.reset();
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.capacity(), 0u);
    EXPECT_EQ(queue.front(), nullptr);
  }
}

TEST(LineSpeed, NamesTheFourReceiverSpeedsAndNothingElse) {
  struct Case {
    tcflag_t cflag;
    const char* name;
  };
  const Case cases[] = {
      {B2400, "2400"},
      {B4800, "4800"},
      {B9600, "9600"},
      {B115200, "115200"},
      {B9600 | CS8 | CREAD | CLOCAL, "9600"},  // other control bits do not matter
      {B115200 | CS8 | HUPCL, "115200"},
      {B19200, "unknown"},
      {B38400 | CS8, "unknown"},
      {B0, "unknown"},
      {B230400, "unknown"},
      {CS8 | CREAD, "unknown"},
  };
  for (const Case& c : cases) EXPECT_STREQ(gps_speed_name(c.cflag), c.name) << std::hex << c.cflag;
}

}  // namespace
