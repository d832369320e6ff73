// The GPS engine state and the request channel.
//
// Producers never call a host callback. They post requests into the one
// request channel; its callback thread, created through the host's
// create_thread_cb, calls the host, one request at a time and in the order
// the requests were posted. Each request for data (a fix, the satellite
// status, a sentence, the engine status) carries a copy taken when it is
// posted, kept in a queue per kind, so what the host reads is what was
// complete at that moment and does not change under it while the reader
// goes on decoding. A producer never waits for the host:
// - status reports come only from the host's own start and stop calls and
//   are state changes the host tracks: none is ever dropped, their queue
//   grows with what the host's calls produced;
// - fixes, satellite reports and sentences come at the receiver's pace:
//   their queues are bounded, and when the host falls behind and one is
//   full, its oldest undelivered copy is dropped; the drops are counted in
//   `state` and logged by the callback thread.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "gps/delivery_ring.h"
#include "gps/growing_queue.h"
#include "gps/nmea_reader.h"
#include "host/gps.h"
#include "host/hardware.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gps_engine_state {
  nmea_reader reader;                  // the one reader, fed by the reader thread
  gps_status_callback status_cb;       // from the host's GpsCallbacks, at init
  gps_create_thread create_thread_cb;  // likewise
  GpsStatus gps_status;                // the status that start and stop post
  int request_fds[2];                  // [0] write end, [1] read end; -1 when closed
  pthread_t callback_thread;           // as create_thread_cb returned it
  pthread_t reader_thread;             // valid while navigation runs
  int port_fd;                         // the receiver's device; -1 when closed
  // Additions.
  int reader_stop_fd;                  // wakes the reader thread to end; -1 when none
  uint32_t dropped_status;             // undelivered copies dropped, per kind,
  uint32_t dropped_sv_status;          // since init (written under the channel's
  uint32_t dropped_locations;          // lock); status reports are never dropped,
  uint32_t dropped_nmea;               // so dropped_status stays 0
} gps_engine_state;

// The module's one engine state. Its descriptors are -1 and everything else
// zero when the module is loaded; kestrel_gps_init starts it afresh.
// Threads: init writes the callbacks, start and stop (host) the port fields
// and gps_status, the reader thread the reader. request_fds and
// callback_thread only show the request channel's own (see RequestChannel).
KESTREL_EXPORT extern gps_engine_state state;

#ifdef __cplusplus
}
#endif

// Posts request `code` to the callback thread through the request channel
// (RequestChannel::post). No result.
void gps_post_request(int code);

// Adds O_NONBLOCK to fd's file status flags and adds fd to epoll set `epfd`
// for EPOLLIN with fd as the event's data, retrying on EINTR. Returns 0, or
// -1 with errno set when the addition failed.
int epoll_add_nonblocking(int epfd, int fd);

// A new epoll set marked close-on-exec, so that no program the host process
// starts inherits it (the platform has no epoll_create1: the mark follows at
// once). Returns the descriptor, or -1 with errno set.
int epoll_create_cloexec();

// Body of the callback thread (argument unused): RequestChannel::serve on
// the module's channel.
void callback_thread_main(void* arg);

// The channel between the producers (reader thread, host threads) and the
// callback thread. It owns everything that lives from init to cleanup: the
// local socket pair that wakes the callback thread, the epoll set the thread
// waits in, the queues of copies, and the thread itself. open() takes all of
// it, end() gives all of it back; `state` shows the pair's descriptors and the
// thread's handle to the host.
//
// All fields but clock_failure_logged_ are guarded by `lock_`, which is
// never held while the host is called. The record has no destructor: the module's one channel is a
// constant-initialised global that outlives every thread using it.
class RequestChannel {
 public:
  // Opens the channel: a close-on-exec local stream socket pair (shown in
  // state.request_fds), an epoll set watching its read end, empty queues,
  // and then the callback thread "kestrel_main_thread" through
  // `create_thread` with callback_thread_main and a null argument (its
  // handle shown in state.callback_thread). Posts are queued from then on.
  // Returns 0. Returns -1 after one error line, with nothing left open or
  // running, when `create_thread` is null or returns 0, or when a
  // descriptor cannot be had. The channel must not be open.
  int open(gps_create_thread create_thread);

  // Ends the channel: posts are dropped from now on, the callback thread
  // carries out every request posted before, ends and is joined (when the
  // host created it joinable; a detached one has done all its work by the
  // time end returns), then the descriptors are closed (shown as -1) and the
  // queues freed. Returns at once when the channel is not open, and does not
  // wait for a thread that already ended on its own. No result.
  void end();

  // Queues a request of `code`: REQ_STATUS takes a copy of state.gps_status
  // with state.status_cb; REQ_LOCATION, REQ_SV_STATUS and REQ_NMEA a copy of
  // the reader's fix, satellite status or current line with the reader's
  // callback for it. Other codes carry nothing and are ignored. Never waits
  // for the callback thread. A status report is always kept (only running
  // out of memory loses one, logged); a full queue of another kind drops its
  // oldest copy. Dropped silently when the channel is not open or its thread
  // has ended. No result.
  void post(int code);

  // The callback thread's work: waits on the pair and carries out the
  // requests in order until end() asks it to finish, or until the pair
  // hangs up or the wait fails (each logged); the channel then takes no
  // more requests. A thread that starts when no open() waits for one
  // returns at once.
  void serve();

 private:
  struct StatusCopy {
    uint64_t seq;  // order of posting, across all kinds
    gps_status_callback cb;
    GpsStatus status;
  };
  struct SvStatusCopy {
    uint64_t seq;
    gps_sv_status_callback cb;
    GpsSvStatus sv_status;
  };
  struct LocationCopy {
    uint64_t seq;
    gps_location_callback cb;
    GpsLocation fix;
  };
  struct NmeaCopy {
    uint64_t seq;
    gps_nmea_callback cb;
    int length;  // characters of text, its line end included
    char text[NMEA_MAX_SIZE + 1];
  };
  // One request taken for delivery.
  struct Taken {
    int code;  // REQ_STATUS, REQ_SV_STATUS, REQ_LOCATION or REQ_NMEA: which copy holds it
    StatusCopy status;
    SvStatusCopy sv_status;
    LocationCopy location;
    NmeaCopy nmea;
    uint32_t drops;  // copies of its kind dropped and not logged yet
  };

  // Undelivered copies kept per kind while the host is slow. A receiver
  // sends about one fix, two satellite reports and ten sentences a second,
  // so these hold several seconds.
  static constexpr uint32_t kSvStatusSlots = 8;
  static constexpr uint32_t kLocationSlots = 8;
  static constexpr uint32_t kNmeaSlots = 32;

  // Writes a wake-up into the pair unless one is already waiting there.
  void wake(unsigned char code);
  // Moves the oldest pending copy of any kind into *out; false when none.
  bool takeOldest(Taken* out);
  // Carries out pending requests, oldest first, until none is left (the
  // callback thread). Returns false when the thread is to end: end() asked
  // and nothing is pending.
  bool deliverPending();
  // The callback thread's loop over the pair; returns when it is to end.
  void waitForRequests(int epfd, int read_fd);
  // Closes the three descriptors; state shows -1 for the pair.
  void closeDescriptors();
  // The current time in whole seconds since the epoch, in 64 bits also
  // where time_t has 32. False (errno set) when the clock cannot be read.
  bool currentSeconds(int64_t* seconds);

  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t thread_changed_ = PTHREAD_COND_INITIALIZER;  // thread_* below changed

  bool open_ = false;       // the descriptors below are held
  bool accepting_ = false;  // posts are queued
  int write_fd_ = -1;       // the pair's write end: wake-ups
  int read_fd_ = -1;        // its read end, watched by epoll_fd_
  int epoll_fd_ = -1;
  bool wake_sent_ = false;  // a wake-up is in the pair, not yet read

  // The callback thread: created and not started yet, then running, then
  // gone. quit_ asks it to end once nothing is pending.
  bool thread_expected_ = false;
  bool thread_running_ = false;
  bool quit_ = false;
  bool thread_joinable_ = false;  // the host created it joinable: end() joins it
  pthread_t thread_{};            // the thread that served, as it saw itself
  bool clock_failure_logged_ = false;  // reset by open(), then the thread's own

  uint64_t next_seq_ = 0;
  GrowingQueue<StatusCopy> status_;
  delivery_ring sv_status_ring_{};
  delivery_ring location_ring_{};
  delivery_ring nmea_ring_{};
  // Drops not yet logged, per kind.
  uint32_t unlogged_sv_status_ = 0, unlogged_locations_ = 0, unlogged_nmea_ = 0;
  SvStatusCopy sv_status_[kSvStatusSlots]{};
  LocationCopy location_[kLocationSlots]{};
  NmeaCopy nmea_[kNmeaSlots]{};
};

// The module's one request channel: init opens it (ending an earlier one
// first), cleanup ends it.
extern RequestChannel gps_request_channel;
