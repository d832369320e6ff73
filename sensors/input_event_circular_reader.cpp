#include "sensors/input_event_circular_reader.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <new>

InputEventCircularReader::InputEventCircularReader(unsigned int capacity)
    : slots(new (std::nothrow) input_event[2 * static_cast<size_t>(capacity)]) {
  const size_t usable = slots ? capacity : 0;
  slotsEnd = slots.get() + usable;
  writeHead = slots.get();
  readCursor = slots.get();
  freeSlots = usable;
}

InputEventCircularReader::~InputEventCircularReader() = default;

ssize_t InputEventCircularReader::fill(int fd) {
  if (freeSlots == 0) return 0;
  const ssize_t bytes = read(fd, writeHead, freeSlots * sizeof(input_event));
  if (bytes < 0) return -errno;
  if (bytes % sizeof(input_event) != 0) return -EINVAL;
  const size_t count = static_cast<size_t>(bytes) / sizeof(input_event);
  if (count == 0) return 0;
  freeSlots -= count;
  writeHead += count;
  // Records that landed in the overflow area belong at the start of the ring.
  // A head exactly at slotsEnd stays there: the next read starts in the
  // overflow area and is folded back here.
  if (writeHead > slotsEnd) {
    const size_t overflow = static_cast<size_t>(writeHead - slotsEnd);
    memcpy(slots.get(), slotsEnd, overflow * sizeof(input_event));
    writeHead = slots.get() + overflow;
  }
  return static_cast<ssize_t>(count);
}

bool InputEventCircularReader::readEvent(const input_event** out) {
  *out = readCursor;
  return freeSlots != static_cast<size_t>(slotsEnd - slots.get());
}

void InputEventCircularReader::next() {
  readCursor++;
  freeSlots++;
  if (readCursor >= slotsEnd) readCursor = slots.get();
}
