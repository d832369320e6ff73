// A fixed-capacity ring of evdev input events between an input device's
// descriptor and a sensor driver.
#pragma once

#include <linux/input.h>
#include <sys/types.h>

#include "common/owned.h"

// Whole events are read from a descriptor in one read per batch and handed out
// in arrival order as pointers into the ring, never copied out. The slot array
// is twice the capacity: the second half is an overflow area, so that a read
// of all the free room is always one contiguous store. Used by one thread at a
// time (the poll thread, through its driver).
class InputEventCircularReader {
 public:
  // Allocates 2 x `capacity` slots. If that allocation fails, allocated()
  // answers false and the ring must not be used: it has capacity 0, so
  // `fill` would return 0 without reading, however readable the descriptor.
  explicit InputEventCircularReader(unsigned int capacity);
  ~InputEventCircularReader();
  InputEventCircularReader(const InputEventCircularReader&) = delete;
  InputEventCircularReader& operator=(const InputEventCircularReader&) = delete;

  // Reads the whole events `fd` offers, up to the free room, in exactly one
  // read (none when the ring is full). Returns the number of events added; 0
  // when the ring is full or the read returned no bytes; -errno of a failed
  // read; -EINVAL when the read was not a whole number of events (those bytes
  // and any whole events read with them are dropped). On failure the ring is
  // unchanged.
  ssize_t fill(int fd);

  // Stores the oldest unread event's address in `*out` (also when there is
  // none). Returns true when at least one unread event is there.
  bool readEvent(const input_event** out);

  // Consumes the event `readEvent` last showed. Call only after it returned
  // true.
  void next();

  // Whether the constructor got its slots.
  bool allocated() const { return slots.get() != nullptr; }

 private:
  kestrel::OwnedArray<input_event> slots;  // 2 x capacity: ring, then overflow
  input_event* slotsEnd;                    // end of the ring proper
  input_event* writeHead;                   // in [slots, slotsEnd]
  input_event* readCursor;                  // in [slots, slotsEnd)
  size_t freeSlots;                         // capacity - number of unread events
};
