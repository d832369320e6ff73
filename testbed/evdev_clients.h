// evdev's clients: every open file of an input device has a queue of its
// own, of evdev's size, and gets every event the input core passes on;
// while an open file holds the grab (EVIOCGRAB), it alone gets them.
//
// A queue is a FIFO: the board keeps an end open for reading and writing,
// the open file on the program's side is its read end. What the FIFO holds
// is what evdev's ring holds from its tail to the end of the last complete
// packet; the events of the packet in progress wait here, as evdev keeps
// them from readers until their SYN_REPORT.
#pragma once

#include <linux/input.h>
#include <umockdev.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "testbed/evdev_requests.h"

namespace testbed {

// evdev's ring for each client (evdev_compute_buffer_size): room for eight
// packets of the device's estimated size, at least 64 events, rounded up
// to a power of two. The input core estimates a packet of the
// accelerometer (three absolute axes, no multi-touch) as 11 events
// (SYN_REPORT, one per axis, and 7 for keys and MSC): 88, so 128. As in
// that ring, a queue holds at most 127 events; the 128th overflows it.
constexpr size_t kEvdevBufferEvents = 128;

class EvdevClient {
 public:
  // A queue for the open file of `client`, at `fifoPath` (created here).
  // Null with errno set when the FIFO cannot be made.
  static std::unique_ptr<EvdevClient> create(const std::string& fifoPath,
                                             UMockdevIoctlClient* client);
  ~EvdevClient();
  EvdevClient(const EvdevClient&) = delete;
  EvdevClient& operator=(const EvdevClient&) = delete;

  bool isOf(const void* client) const;
  // The board's end of the FIFO.
  int fd() const { return fd_; }
  // Every descriptor of the open file is closed (umockdev dropped its
  // client).
  bool closed() const;
  // Queues `events` as evdev's __pass_event does: a SYN_REPORT makes the
  // packet readable; an event that finds the ring full clears it and
  // leaves SYN_DROPPED (stamped with the event's time) and the event, read
  // once the packet in progress ends. A SYN_DROPPED the bench reports
  // itself (InputDevice::dropped) is readable at once. False when the
  // queue overflowed.
  bool pass(const std::vector<input_event>& events);
  // Whether `n` more events fit without an overflow.
  bool hasRoom(size_t n) const;

 private:
  EvdevClient(std::string path, int fd, UMockdevIoctlClient* client);
  // Events in the ring: unread ones in the FIFO and the packet in progress.
  size_t queued() const;
  std::string path_;
  int fd_;
  mutable GWeakRef client_;
  std::vector<input_event> packet_;
};

using EvdevClients = std::vector<std::unique_ptr<EvdevClient>>;

// Forgets the clients whose files are closed (their FIFOs close with them).
void forgetClosedClients(EvdevClients& clients);
// Whether `client` (umockdev's client of one open file) has a queue.
bool hasQueue(const EvdevClients& clients, const void* client);

// Passes `events` (what the input core passed on) to the client holding
// the grab, or to every client; forgets the clients whose files are
// closed. False when a queue overflowed. Call with the board's lock held.
bool passToClients(EvdevState& state, EvdevClients& clients,
                   const std::vector<input_event>& events);
// Whether every client `events` would go to has room for `n` more.
bool clientsHaveRoom(EvdevState& state, EvdevClients& clients, size_t n);

}  // namespace testbed
