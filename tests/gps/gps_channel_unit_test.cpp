// Pure logic of the engine and the port: the drop-oldest slot ring behind
// the delivery queues, and the names of the receiver line's speeds.
#include <gtest/gtest.h>
#include <termios.h>

#include <deque>
#include <string>

#include "gps/delivery_ring.h"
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
