// The sensors module's input-event ring, filled from a pipe that stands in
// for the input device, in any chunking and any count.
//
// Input: the first byte chooses the ring's capacity (0 to 16 events; the
// accelerometer's is 4), then each byte is an operation, some taking the
// next byte as their argument:
//   0  write n whole events to the pipe (n = argument % 12)
//   1  write n bytes to the pipe, cutting events anywhere (n = argument)
//   2  fill
//   3  read and consume up to n events (n = argument % 20)
//   4  close the pipe's writing end (the device went away)
//   5  fill from a descriptor that is not open
// The bytes written are numbered, so every event read shows whether it is
// the right one. A model of the pipe and the ring gives what fill must
// return and what must be read, in order.
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <vector>

#include "fuzz/check.h"
#include "sensors/input_event_circular_reader.h"

namespace {

constexpr size_t kEvent = sizeof(input_event);
// Far below a pipe's 64 KiB, so that a write never blocks or comes up short.
constexpr size_t kMaxQueued = 32 * 1024;

class Pipe {
 public:
  Pipe() {
    FUZZ_CHECK(pipe2(fds_, O_NONBLOCK | O_CLOEXEC) == 0, "pipe2: %s", strerror(errno));
  }
  ~Pipe() {
    if (fds_[0] >= 0) close(fds_[0]);
    closeWriter();
  }
  int reader() const { return fds_[0]; }
  bool writable() const { return fds_[1] >= 0; }
  void write(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return;
    const ssize_t n = ::write(fds_[1], bytes.data(), bytes.size());
    FUZZ_CHECK(n == static_cast<ssize_t>(bytes.size()), "pipe write of %zu gave %zd", bytes.size(), n);
  }
  void closeWriter() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

struct Model {
  size_t capacity = 0;
  std::deque<uint8_t> queued;                 // in the pipe
  std::deque<std::vector<uint8_t>> unread;    // in the ring
  uint32_t next_byte = 0;                     // numbers the bytes written

  std::vector<uint8_t> produce(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i, ++next_byte) {
      // Position within its event and which event, so that no two nearby
      // bytes of the stream look alike.
      bytes[i] = static_cast<uint8_t>(next_byte * 7 + next_byte / kEvent);
    }
    queued.insert(queued.end(), bytes.begin(), bytes.end());
    return bytes;
  }

  // What fill must return, applied to the model.
  ssize_t fill(bool writer_open) {
    const size_t free_slots = capacity - unread.size();
    if (free_slots == 0) return 0;
    if (queued.empty()) return writer_open ? -EAGAIN : 0;
    const size_t bytes = queued.size() < free_slots * kEvent ? queued.size() : free_slots * kEvent;
    std::vector<uint8_t> taken(queued.begin(), queued.begin() + static_cast<ptrdiff_t>(bytes));
    queued.erase(queued.begin(), queued.begin() + static_cast<ptrdiff_t>(bytes));
    if (bytes % kEvent != 0) return -EINVAL;
    for (size_t at = 0; at < bytes; at += kEvent) {
      unread.emplace_back(taken.begin() + static_cast<ptrdiff_t>(at),
                          taken.begin() + static_cast<ptrdiff_t>(at + kEvent));
    }
    return static_cast<ssize_t>(bytes / kEvent);
  }
};

void consume(InputEventCircularReader& ring, Model& model, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const input_event* event = nullptr;
    const bool has = ring.readEvent(&event);
    FUZZ_CHECK(event != nullptr, "readEvent gave no address");
    FUZZ_CHECK(has == !model.unread.empty(), "readEvent says %d with %zu unread", has,
               model.unread.size());
    if (!has) return;
    FUZZ_CHECK(memcmp(event, model.unread.front().data(), kEvent) == 0,
               "the event read is not the oldest one written");
    model.unread.pop_front();
    ring.next();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Model model;
  model.capacity = data[0] % 17;
  InputEventCircularReader ring(static_cast<unsigned>(model.capacity));
  Pipe pipe;

  size_t i = 1;
  auto argument = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    const uint8_t op = data[i++] % 6;
    switch (op) {
      case 0:
      case 1: {
        const size_t n = op == 0 ? (argument() % 12) * kEvent : argument();
        if (!pipe.writable() || model.queued.size() + n > kMaxQueued) break;
        pipe.write(model.produce(n));
        break;
      }
      case 2: {
        const ssize_t expected = model.fill(pipe.writable());
        const ssize_t got = ring.fill(pipe.reader());
        FUZZ_CHECK(got == expected, "fill returned %zd, expected %zd", got, expected);
        break;
      }
      case 3:
        consume(ring, model, argument() % 20);
        break;
      case 4:
        pipe.closeWriter();
        break;
      case 5: {
        const ssize_t got = ring.fill(-1);
        const ssize_t expected = model.unread.size() == model.capacity ? 0 : -EBADF;
        FUZZ_CHECK(got == expected, "fill(-1) returned %zd, expected %zd", got, expected);
        break;
      }
    }
  }
  // Whatever is left reads back in order.
  consume(ring, model, model.capacity + 1);
  return 0;
}
