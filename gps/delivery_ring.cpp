/*
 * Tracks a queue as a run of count slots that starts at head and wraps at capacity.
 */
#include "gps/delivery_ring.h"

void delivery_ring_init(delivery_ring* ring, uint32_t capacity) {
  // With capacity 0, the first push would compute a remainder by zero.
  ring->capacity = capacity == 0 ? 1 : capacity;
  ring->head = 0;
  ring->count = 0;
}

uint32_t delivery_ring_push(delivery_ring* ring, bool* dropped_oldest) {
  if (ring->count == ring->capacity) {
    // The oldest slot becomes the newest: the head moves on by one.
    const uint32_t slot = ring->head;
    ring->head = (ring->head + 1) % ring->capacity;
    *dropped_oldest = true;
    return slot;
  }
  // Capacity 4, head 3, count 2: slots 3 and 0 are taken, so this gives 5 % 4 = 1.
  const uint32_t slot = (ring->head + ring->count) % ring->capacity;
  ++ring->count;
  *dropped_oldest = false;
  return slot;
}

bool delivery_ring_pop(delivery_ring* ring, uint32_t* slot) {
  if (ring->count == 0) return false;
  *slot = ring->head;
  ring->head = (ring->head + 1) % ring->capacity;
  --ring->count;
  return true;
}
