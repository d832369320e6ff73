// Slot bookkeeping for the bounded queues between the reader and the callback
// thread: first in, first out, and when full the oldest entry makes room.
//
// The record holds indices only; its owner keeps the entries in an array of
// `capacity` slots and guards record and array with one lock. Pure logic: no
// system call, no allocation.
#pragma once

#include <stdint.h>

struct delivery_ring {
  uint32_t capacity;  // slots in the owner's array, at least 1
  uint32_t head;      // slot of the oldest entry, below capacity
  uint32_t count;     // entries held, 0 to capacity
};

// Empties `ring` for `capacity` slots (a capacity of 0 counts as 1). No result.
void delivery_ring_init(delivery_ring* ring, uint32_t capacity);

// Makes room for a new newest entry and returns its slot, which the caller
// fills. When the ring was full, the oldest entry is dropped to make that room
// (its slot is the one returned) and *dropped_oldest becomes true; otherwise
// it becomes false.
uint32_t delivery_ring_push(delivery_ring* ring, bool* dropped_oldest);

// Removes the oldest entry: returns true and stores its slot in *slot (the
// slot's contents stay as they are until the next push), or returns false
// and leaves *slot alone when the ring is empty.
bool delivery_ring_pop(delivery_ring* ring, uint32_t* slot);
