// The GPS engine state and the callback channel.
//
// Producers never call a host callback. They post one-byte requests into a
// local socket pair; the callback thread, created through the host's
// create_thread_cb, reads them one at a time and calls the host. Each request
// for data (a fix, the satellite status, a sentence, the engine status)
// carries a copy taken when it is posted, kept in a bounded queue per kind,
// so what the host reads is what was complete at that moment and does not
// change under it while the reader goes on decoding. When the host falls
// behind and a queue is full, its oldest undelivered copy is dropped; the
// drops are counted here and logged by the callback thread, and a producer
// never waits for the host.
#pragma once

#include <pthread.h>
#include <stdint.h>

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
  uint32_t dropped_locations;          // lock)
  uint32_t dropped_nmea;
} gps_engine_state;

// The module's one engine state. Its descriptors are -1 and everything else
// zero when the module is loaded; kestrel_gps_init starts it afresh.
// Threads: init and cleanup (host) write the request descriptors, start and
// stop (host) the port fields and gps_status, the reader thread the reader;
// the callback thread reads only the read end of the pair, once.
KESTREL_EXPORT extern gps_engine_state state;

#ifdef __cplusplus
}
#endif

// Posts request `code` (its low byte) to the callback thread. For
// REQ_STATUS, REQ_LOCATION, REQ_SV_STATUS and REQ_NMEA it first takes a copy
// of gps_status, the reader's fix, satellite status or current line, with the
// callback that is to receive it. Never blocks on the callback thread. The
// request is dropped silently when the channel is closed (before init, after
// cleanup) or the byte cannot be written. No result.
void gps_post_request(int code);

// Adds O_NONBLOCK to fd's file status flags and adds fd to epoll set `epfd`
// for EPOLLIN with fd as the event's data, retrying on EINTR. Returns 0, or
// -1 with errno set when the addition failed.
int epoll_add_nonblocking(int epfd, int fd);

// Body of the callback thread (argument unused): serves requests until
// REQ_QUIT or until the read end reports an error or a hang-up.
void callback_thread_main(void* arg);

// Opens the request channel: both ends -1, then a new local stream socket
// pair in state.request_fds, every queue emptied, and the callback thread
// counted as running from now on (it must be started next). Returns 0, or
// -errno after logging "could not create thread control socket pair: %s".
int gps_channel_open();

// Closes the request channel: posts REQ_QUIT (or hangs up the write end when
// that cannot be written), waits until the callback thread has carried out
// every earlier request and ended, then closes both ends and sets them to -1,
// and joins the thread when the host created it joinable (a detached one has
// finished all its work by then). Does not wait when no callback thread
// runs. No result.
void gps_channel_close();
