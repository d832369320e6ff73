// The hand-off between the GPS module's callback thread, which publishes
// the reports, and the gpsd service's thread, which sends them: a ring of
// bytes of fixed size with one producer side and one consumer side.
//
// The producer never waits for the consumer: put() copies the report into
// free space and moves the ring's end with an atomic store; take() copies
// the oldest report out and moves the ring's start the same way. Producers
// are serialised among themselves by a mutex that the consumer never takes.
// A report that finds no room is dropped and counted, never waited for.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace kestrel_gpsd {

// What a client may watch for.
enum class Report : uint8_t {
  Tpv,       // a TPV object (JSON, without its line end)
  Sky,       // a SKY object
  Sentence,  // an NMEA sentence as the module reported it (without its line end)
};

class Handoff {
 public:
  // Room for the reports of a few seconds at a receiver's pace: a SKY of
  // 32 satellites is about 3 KiB, a TPV 300 bytes, a sentence 82.
  static constexpr size_t kBytes = 64 * 1024;
  // The longest report taken; a longer one is dropped.
  static constexpr size_t kMaxReportBytes = 16 * 1024;

  Handoff();
  ~Handoff();
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // Any thread. Copies the report in. Returns false, counting it as
  // dropped, when it is longer than kMaxReportBytes or the ring lacks room.
  bool put(Report kind, const char* bytes, size_t length);

  // The consumer's thread only. Copies the oldest report into `bytes`
  // (room for kMaxReportBytes) and returns true; false when there is none.
  bool take(Report* kind, char* bytes, size_t* length);

  // The consumer's thread only. The reports dropped since the last call.
  uint32_t takeDropped();

 private:
  static constexpr size_t kHeaderBytes = 4;  // the kind in the top byte, the length below
  void copyIn(uint32_t at, const void* bytes, size_t length);
  void copyOut(uint32_t at, void* bytes, size_t length) const;

  pthread_mutex_t producers_;
  // Positions count bytes since the start and wrap at 2^32; the ring's
  // size divides 2^32, so position % kBytes is the index. Written by one
  // side each (start_ by the consumer, end_ by the producer), read by both
  // through the atomic built-ins, which publish the bytes before them.
  uint32_t start_ = 0;
  uint32_t end_ = 0;
  uint32_t dropped_ = 0;  // atomic: added to by producers, taken by the consumer
  char ring_[kBytes];
};

}  // namespace kestrel_gpsd
