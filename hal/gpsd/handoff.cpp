/*
 * Carries variable-length reports from the producers to one consumer through a ring of bytes. In
 * the ring a report is a 4-byte header followed by its text, and either may run past the last
 * index and go on at index 0. put stores the new end once the bytes are in place, take the new
 * start once they are copied out.
 */
#include "hal/gpsd/handoff.h"

#include <cstring>

namespace kestrel_gpsd {

static_assert((static_cast<uint64_t>(1) << 32) % Handoff::kBytes == 0,
              "positions wrap at 2^32: the ring's size must divide it");
static_assert(Handoff::kMaxReportBytes + 4 <= Handoff::kBytes, "a report must fit the ring");

Handoff::Handoff() { pthread_mutex_init(&producers_, nullptr); }

Handoff::~Handoff() { pthread_mutex_destroy(&producers_); }

void Handoff::copyIn(uint32_t at, const void* bytes, size_t length) {
  const size_t index = at % kBytes;
  // At index 65534 with a length of 4, first is 2 and each memcpy moves 2 bytes; without a wrap
  // the second moves none.
  const size_t first = length < kBytes - index ? length : kBytes - index;
  memcpy(ring_ + index, bytes, first);
  memcpy(ring_, static_cast<const char*>(bytes) + first, length - first);
}

void Handoff::copyOut(uint32_t at, void* bytes, size_t length) const {
  const size_t index = at % kBytes;
  const size_t first = length < kBytes - index ? length : kBytes - index;
  memcpy(bytes, ring_ + index, first);
  memcpy(static_cast<char*>(bytes) + first, ring_, length - first);
}

bool Handoff::put(Report kind, const char* bytes, size_t length) {
  if (length > kMaxReportBytes) {
    __atomic_add_fetch(&dropped_, 1, __ATOMIC_RELAXED);
    return false;
  }
  pthread_mutex_lock(&producers_);
  // The consumer's position, acquired: the bytes it took are free to reuse.
  const uint32_t start = __atomic_load_n(&start_, __ATOMIC_ACQUIRE);
  const uint32_t end = end_;  // only producers write it, under the mutex
  // Unsigned subtraction holds across the wrap: start 4294967290 and end 10 give 16. A full ring
  // gives 65536, so it differs from an empty one.
  const size_t used = end - start;
  const bool fits = kHeaderBytes + length <= kBytes - used;
  if (fits) {
    // A Sky of 300 bytes gives 0x0100012C.
    const uint32_t header = static_cast<uint32_t>(kind) << 24 | static_cast<uint32_t>(length);
    copyIn(end, &header, kHeaderBytes);
    copyIn(end + kHeaderBytes, bytes, length);
    // Released: the consumer that sees the new end sees the report.
    __atomic_store_n(&end_, static_cast<uint32_t>(end + kHeaderBytes + length), __ATOMIC_RELEASE);
  }
  pthread_mutex_unlock(&producers_);
  if (!fits) __atomic_add_fetch(&dropped_, 1, __ATOMIC_RELAXED);
  return fits;
}

bool Handoff::take(Report* kind, char* bytes, size_t* length) {
  const uint32_t end = __atomic_load_n(&end_, __ATOMIC_ACQUIRE);
  const uint32_t start = start_;  // only the consumer writes it
  if (start == end) return false;
  uint32_t header = 0;
  copyOut(start, &header, kHeaderBytes);
  *kind = static_cast<Report>(header >> 24);
  *length = header & 0xffffff;
  copyOut(start + kHeaderBytes, bytes, *length);
  // Released: a producer that sees the new start may overwrite the bytes.
  __atomic_store_n(&start_, static_cast<uint32_t>(start + kHeaderBytes + *length),
                   __ATOMIC_RELEASE);
  return true;
}

// Reading and zeroing are one step, so a drop counted meanwhile is left for the next call.
uint32_t Handoff::takeDropped() { return __atomic_exchange_n(&dropped_, 0, __ATOMIC_RELAXED); }

}  // namespace kestrel_gpsd
