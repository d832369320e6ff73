#include "gps/gps_engine.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "gps/delivery_ring.h"
#include "gps/gps_internal.h"
#include "common/mutex_lock.h"
#include "common/unique_fd.h"

namespace {

// Undelivered copies kept per kind while the host is slow. A receiver sends
// about one fix, two satellite reports and ten sentences a second, so these
// hold several seconds. Their sum also keeps the bytes in flight (one per
// queued copy) far below what a socket pair holds (some 270 one-byte
// writes), so a write into the pair never has to wait.
constexpr uint32_t kStatusSlots = 8;
constexpr uint32_t kSvStatusSlots = 8;
constexpr uint32_t kLocationSlots = 8;
constexpr uint32_t kNmeaSlots = 32;

struct status_copy {
  gps_status_callback cb;
  GpsStatus status;
};
struct sv_status_copy {
  gps_sv_status_callback cb;
  GpsSvStatus sv_status;
};
struct location_copy {
  gps_location_callback cb;
  GpsLocation fix;
};
struct nmea_copy {
  gps_nmea_callback cb;
  int length;  // characters of text, its line end included
  char text[NMEA_MAX_SIZE + 1];
};

// Everything the posting threads and the callback thread share besides the
// descriptors in `state`; all of it, and state.request_fds[0], guarded by
// `lock`. The lock is never held while the host is called.
struct channel {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t ended = PTHREAD_COND_INITIALIZER;  // signalled when callback_running drops
  bool callback_running = false;
  // The host made the callback thread joinable: cleanup joins it. A host may
  // as well create it detached, and then must not be joined.
  bool callback_joinable = false;
  delivery_ring status_ring{};
  delivery_ring sv_status_ring{};
  delivery_ring location_ring{};
  delivery_ring nmea_ring{};
  // Drops not yet logged, per kind.
  uint32_t unlogged_status = 0, unlogged_sv_status = 0, unlogged_locations = 0, unlogged_nmea = 0;
  status_copy status[kStatusSlots];
  sv_status_copy sv_status[kSvStatusSlots];
  location_copy location[kLocationSlots];
  nmea_copy nmea[kNmeaSlots];
};

channel g_channel;

// Writes one request byte without waiting and without SIGPIPE. True when written.
bool send_byte(int fd, unsigned char byte) {
  ssize_t n;
  do {
    n = send(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

// Queues a copy for a request of one kind and writes its byte; the caller
// holds the lock. Each queued copy has exactly one byte in flight, so the
// callback thread always finds a copy for every byte it reads. When the ring
// is full, the oldest copy gives its slot (and its byte, still in the pair)
// to the new one: nothing is written and the bytes in flight stay bounded.
template <typename Copy, typename Fill>
void enqueue(int fd, unsigned char code, delivery_ring* ring, Copy* slots, uint32_t* unlogged,
             uint32_t* dropped, Fill fill) {
  bool dropped_oldest = false;
  if (ring->count == ring->capacity) {
    fill(&slots[delivery_ring_push(ring, &dropped_oldest)]);
    ++*unlogged;
    ++*dropped;
    return;
  }
  if (!send_byte(fd, code)) return;  // lost, as a request that cannot be written is
  fill(&slots[delivery_ring_push(ring, &dropped_oldest)]);
}

// Takes the oldest copy of one kind into *out under the lock. Returns false
// when there is none; *drops receives the drops not yet logged.
template <typename Copy>
bool take(delivery_ring* ring, const Copy* slots, uint32_t* unlogged, Copy* out, uint32_t* drops) {
  kestrel::MutexLock guard(&g_channel.lock);
  *drops = *unlogged;
  *unlogged = 0;
  uint32_t slot = 0;
  if (!delivery_ring_pop(ring, &slot)) return false;
  *out = slots[slot];
  return true;
}

void log_drops(uint32_t drops, const char* what) {
  if (drops > 0) GPS_LOGE("host callbacks too slow: dropped %u undelivered %s", drops, what);
}

// Carries out one request on the callback thread: a copy is taken under the
// lock, and the host is called with it after the lock is released.
void carry_out(unsigned char code) {
  channel& c = g_channel;
  uint32_t drops = 0;
  switch (code) {
    case REQ_STATUS: {
      status_copy copy;
      const bool found = take(&c.status_ring, c.status, &c.unlogged_status, &copy, &drops);
      log_drops(drops, "status reports");
      if (found && copy.cb) copy.cb(&copy.status);
      break;
    }
    case REQ_SV_STATUS: {
      sv_status_copy copy;
      const bool found = take(&c.sv_status_ring, c.sv_status, &c.unlogged_sv_status, &copy, &drops);
      log_drops(drops, "satellite reports");
      if (found && copy.cb) copy.cb(&copy.sv_status);
      break;
    }
    case REQ_LOCATION: {
      location_copy copy;
      const bool found = take(&c.location_ring, c.location, &c.unlogged_locations, &copy, &drops);
      log_drops(drops, "fixes");
      if (found && copy.cb) copy.cb(&copy.fix);
      break;
    }
    case REQ_NMEA: {
      nmea_copy copy;
      const bool found = take(&c.nmea_ring, c.nmea, &c.unlogged_nmea, &copy, &drops);
      log_drops(drops, "sentences");
      if (found && copy.cb) {
        // One-second resolution, taken when the request is carried out.
        const GpsUtcTime now = static_cast<GpsUtcTime>(time(nullptr)) * 1000;
        copy.cb(now, copy.text, copy.length);
      }
      break;
    }
    default:
      break;  // codes 1 and 5 and unknown bytes: nothing to do
  }
}

// The callback thread's loop over the read end; returns when the thread is
// to end. The epoll set is closed on return.
void serve(int read_fd) {
  kestrel::UniqueFd epfd(epoll_create(1));
  if (!epfd) {
    GPS_LOGE("%s: epoll_create() failed: %s", "callback_thread_main", strerror(errno));
    return;
  }
  if (epoll_add_nonblocking(epfd.get(), read_fd) < 0) {
    // Without the read end in the set the thread could never be reached again.
    GPS_LOGE("%s: cannot watch the request channel: %s", "callback_thread_main", strerror(errno));
    return;
  }
  for (;;) {
    struct epoll_event event {};
    const int n = epoll_wait(epfd.get(), &event, 1, -1);
    if (n < 0) {
      if (errno != EINTR) GPS_LOGE("epoll_wait() unexpected error: %s", strerror(errno));
      continue;
    }
    if (n == 0) continue;
    if (event.events & (EPOLLERR | EPOLLHUP)) {
      GPS_LOGE("EPOLLERR or EPOLLHUP after epoll_wait()!");
      GPS_LOGE("main loop terminated unexpectedly!");
      break;
    }
    if (!(event.events & EPOLLIN)) continue;
    if (event.data.fd != read_fd) {
      GPS_LOGE("epoll_wait() returned unkown fd %d ?", event.data.fd);
      continue;
    }
    unsigned char code = 0xFF;
    ssize_t r;
    do {
      r = read(read_fd, &code, 1);
    } while (r < 0 && errno == EINTR);
    if (code == REQ_QUIT) break;
    carry_out(code);
  }
  int rc;
  do {
    rc = epoll_ctl(epfd.get(), EPOLL_CTL_DEL, read_fd, nullptr);
  } while (rc < 0 && errno == EINTR);
}

}  // namespace

namespace {

// The state as the module is loaded: zero, with every descriptor closed.
constexpr gps_engine_state initial_state() {
  gps_engine_state s{};
  s.request_fds[0] = -1;
  s.request_fds[1] = -1;
  s.port_fd = -1;
  s.reader_stop_fd = -1;
  return s;
}

}  // namespace

extern "C" {
KESTREL_EXPORT gps_engine_state state = initial_state();
}

void gps_post_request(int code) {
  const auto byte = static_cast<unsigned char>(code & 0xFF);
  channel& c = g_channel;
  kestrel::MutexLock guard(&c.lock);
  const int fd = state.request_fds[0];
  if (fd < 0) return;
  nmea_reader& r = state.reader;
  switch (byte) {
    case REQ_STATUS:
      enqueue(fd, byte, &c.status_ring, c.status, &c.unlogged_status, &state.dropped_status,
              [](status_copy* s) { *s = {state.status_cb, state.gps_status}; });
      break;
    case REQ_SV_STATUS:
      enqueue(fd, byte, &c.sv_status_ring, c.sv_status, &c.unlogged_sv_status,
              &state.dropped_sv_status,
              [&r](sv_status_copy* s) { *s = {r.sv_status_cb, r.sv_status}; });
      break;
    case REQ_LOCATION:
      enqueue(fd, byte, &c.location_ring, c.location, &c.unlogged_locations,
              &state.dropped_locations, [&r](location_copy* s) { *s = {r.location_cb, r.fix}; });
      break;
    case REQ_NMEA:
      enqueue(fd, byte, &c.nmea_ring, c.nmea, &c.unlogged_nmea, &state.dropped_nmea,
              [&r](nmea_copy* s) {
                s->cb = r.nmea_cb;
                s->length = r.line_length;
                if (s->length < 0) s->length = 0;
                if (s->length > NMEA_MAX_SIZE) s->length = NMEA_MAX_SIZE;
                memcpy(s->text, r.line, static_cast<size_t>(s->length));
                s->text[s->length] = '\0';
              });
      break;
    default:
      // REQ_QUIT and codes that carry nothing.
      send_byte(fd, byte);
      break;
  }
}

int epoll_add_nonblocking(int epfd, int fd) {
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  struct epoll_event event {};
  event.events = EPOLLIN;
  event.data.fd = fd;
  int rc;
  do {
    rc = epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &event);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

void callback_thread_main(void* /*arg*/) {
  // Whether cleanup may join this thread: only the thread itself can ask
  // safely, as a detached thread's handle is no longer valid once it ends.
  int detach_state = PTHREAD_CREATE_DETACHED;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getdetachstate(&attr, &detach_state);
    pthread_attr_destroy(&attr);
  }
  {
    kestrel::MutexLock guard(&g_channel.lock);
    g_channel.callback_joinable = detach_state == PTHREAD_CREATE_JOINABLE;
  }
  // The read end is read once: cleanup closes it only after this thread ends.
  serve(state.request_fds[1]);
  kestrel::MutexLock guard(&g_channel.lock);
  g_channel.callback_running = false;
  pthread_cond_broadcast(&g_channel.ended);
}

int gps_channel_open() {
  channel& c = g_channel;
  kestrel::MutexLock guard(&c.lock);
  state.request_fds[0] = -1;
  state.request_fds[1] = -1;
  int fds[2];
  if (socketpair(AF_LOCAL, SOCK_STREAM, 0, fds) < 0) {
    const int err = errno;
    GPS_LOGE("could not create thread control socket pair: %s", strerror(err));
    return -err;
  }
  state.request_fds[0] = fds[0];
  state.request_fds[1] = fds[1];
  delivery_ring_init(&c.status_ring, kStatusSlots);
  delivery_ring_init(&c.sv_status_ring, kSvStatusSlots);
  delivery_ring_init(&c.location_ring, kLocationSlots);
  delivery_ring_init(&c.nmea_ring, kNmeaSlots);
  c.unlogged_status = c.unlogged_sv_status = c.unlogged_locations = c.unlogged_nmea = 0;
  c.callback_running = true;
  c.callback_joinable = false;
  return 0;
}

void gps_channel_close() {
  channel& c = g_channel;
  kestrel::MutexLock guard(&c.lock);
  if (c.callback_running && state.request_fds[0] >= 0 &&
      !send_byte(state.request_fds[0], REQ_QUIT)) {
    // The thread cannot be asked; a hang-up of its read end ends it as well.
    close(state.request_fds[0]);
    state.request_fds[0] = -1;
  }
  // The wait lets go of the lock, so the thread can take its last copies.
  while (c.callback_running) pthread_cond_wait(&c.ended, &c.lock);
  const bool join = c.callback_joinable;
  c.callback_joinable = false;
  for (int& fd : state.request_fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  guard.unlock();
  // The thread has signalled its end and only returns now: no module thread
  // is left once cleanup returns.
  if (join) pthread_join(state.callback_thread, nullptr);
}
