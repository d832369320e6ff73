// A gpsd server on the loopback address: gpsd's clients (gpspipe, cgps,
// gpsmon, any program that speaks its protocol) connect and get the GPS
// module's reports as gpsd's objects and as the sentences themselves.
//
// Two threads meet here. The module's callback thread publishes each
// report with publish(), a copy into the hand-off and at most one write to
// a pipe: it never waits for a client, for the network or for the service.
// The service's own thread does everything else (accepting, reading and
// answering requests, sending) without holding anything publish() needs.
//
// Everything is bounded: kSlots clients, each with Session::kOutputBytes
// of output, RequestReader::kMaxBytes of request and Session::kInputBytes
// read at a time per round (and kept while its requests wait for room in
// the output). The memory it takes is the Service object itself, taken
// when it starts (about 2.4 MiB, checked in service.cpp), and it does not
// grow with what clients send; in the kernel, each client's socket holds
// at most kSendBufferBytes of what was sent to it and kReceiveBufferBytes
// of what it sent (as the kernel counts them).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "hal/gpsd/handoff.h"
#include "hal/gpsd/session.h"

namespace kestrel_gpsd {

// What the service calls itself and its device.
struct Identity {
  const char* release;     // VERSION's release
  const char* rev;         // VERSION's rev
  const char* devicePath;  // the one device's path
  const char* driver;      // and its driver
  int64_t activatedMs;     // when it was activated, ms since 1970
};

class Service {
 public:
  static constexpr size_t kSlots = 32;
  // The kernel's send buffer of each client's socket (SO_SNDBUF; Linux
  // doubles the figure for its bookkeeping, and counts that). Without it
  // the kernel grows the buffer of a client that does not read to
  // megabytes. It holds a report of the longest (16 KiB), or a second of
  // a 1 Hz watcher's stream many times over (a SKY of 32 satellites is
  // about 3 KiB, a TPV 300 bytes, a cycle's sentences 1 KiB): a client
  // that reads keeps up, and what the kernel cannot take at once waits in
  // the session's output.
  static constexpr int kSendBufferBytes = 16 * 1024;
  // The kernel's receive buffer of each client's socket (SO_RCVBUF, doubled
  // the same way). Requests are short and read Session::kInputBytes at a
  // time; without it the kernel grows the buffer of a client that sends
  // fast, and a client whose requests wait for room (one that sends and
  // does not read) would leave megabytes of them in it.
  static constexpr int kReceiveBufferBytes = 16 * 1024;
  // Connections that wait for an accept: SOMAXCONN of the board's kernel,
  // which caps listen()'s backlog at net.core.somaxconn (128 there). A
  // connect that finds the backlog full is dropped, and the client's
  // kernel tries again only a second later.
  static constexpr int kBacklog = 128;
  // Connections accepted per round, at most: a full backlog.
  static constexpr int kAcceptsPerRound = kBacklog;
  // After an accept fails for want of descriptors or memory, the listening
  // socket is left alone this long (it stays readable: polling it at once
  // would spin).
  static constexpr int kAcceptPauseMs = 250;
  // At the end, how long clients get to take what is queued for them.
  static constexpr int kLingerMs = 1000;
  static constexpr size_t kMaxPathBytes = 1024;  // longer device paths are cut

  // Listens on 127.0.0.1:`port` (0: a free port the system picks) and
  // starts the service's thread. Returns the service (delete it to stop),
  // or nullptr with `error` (room for `errorBytes`) saying why.
  static Service* start(uint16_t port, const Identity& identity, char* error, size_t errorBytes);
  // Stops taking clients and requests, gives the clients up to kLingerMs
  // to take what is queued for them, then closes every connection.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  uint16_t port() const { return port_; }

  // Hands a report to the service for every client whose watch asks for
  // it: a TPV or SKY object, or a sentence, without its line end. Any
  // thread; returns at once. False when the hand-off had no room (the
  // service fell behind) or the report is longer than
  // Handoff::kMaxReportBytes: the report is dropped, and the service logs
  // the count.
  bool publish(Report kind, const char* bytes, size_t length);

 private:
  struct Slot {
    int fd = -1;  // -1: free
    unsigned id = 0;
    // When it last sent a request (or connected): the order of the
    // clients' last activity, and the monotonic time of it.
    uint64_t lastActivity = 0;
    int64_t lastActivityMs = 0;
    Session session;
  };

  Service() = default;
  bool setUp(uint16_t port, const Identity& identity, char* error, size_t errorBytes);
  static void* threadMain(void* self);
  void run();
  void takeReports();
  void acceptClients(int64_t nowMs);
  void place(int fd, uint16_t peerPort, int64_t nowMs);
  void receive(Slot& slot, int64_t nowMs);
  void serve(Slot& slot, int64_t nowMs);
  bool send(Slot& slot);
  void close(Slot& slot, const char* why);
  void wake();
  void linger();
  AnswerContext context(int64_t wallMs);

  // Set at start, then read only.
  int listenFd_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;  // a pipe: publish() and the destructor wake the thread
  uint16_t port_ = 0;
  ServiceFacts facts_;
  char version_[512];
  size_t versionLength_ = 0;
  char devicePath_[kMaxPathBytes];
  char devices_[8 * kMaxPathBytes];
  size_t devicesLength_ = 0;
  char noFixTpv_[8 * kMaxPathBytes];
  size_t noFixTpvLength_ = 0;
  pthread_t thread_;
  bool threadStarted_ = false;

  // Shared with the producers, through atomic built-ins only.
  Handoff handoff_;
  int wakePending_ = 0;  // a wake-up byte is in the pipe or about to be
  int stopping_ = 0;

  // The service's thread only.
  Slot slots_[kSlots];
  unsigned nextId_ = 1;
  uint64_t activity_ = 0;  // counts the clients' activity: connections and requests
  int64_t acceptPausedUntilMs_ = 0;  // monotonic; 0: accepting
  bool acceptFailing_ = false;       // told in the log once per spell
  char report_[Handoff::kMaxReportBytes];
  char latestTpv_[Handoff::kMaxReportBytes];
  size_t latestTpvLength_ = 0;
  char latestSky_[Handoff::kMaxReportBytes];
  size_t latestSkyLength_ = 0;
  char scratch_[Session::kAnswerBytes];
};

}  // namespace kestrel_gpsd
