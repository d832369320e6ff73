#include "gps/gps_engine.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "gps/gps_internal.h"

namespace {

constexpr char kCallbackThreadName[] = "kestrel_main_thread";
constexpr int64_t kMillisPerSecond = 1000;
// Wake-up bytes read at once. Their values do not matter: any number of
// them only tells the callback thread to look at the queues.
constexpr size_t kWakeBytes = 64;

// Writes one byte without waiting and without SIGPIPE. True when written.
bool send_byte(int fd, unsigned char byte) {
  ssize_t n;
  do {
    n = send(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

// Reads every byte waiting in the non-blocking read end. Returns how many
// were read; 0 when the stream has ended (the write end is gone) and
// nothing was read; -1 when nothing was waiting.
ssize_t drain(int fd) {
  unsigned char bytes[kWakeBytes];
  ssize_t total = 0;
  for (;;) {
    const ssize_t n = read(fd, bytes, sizeof bytes);
    if (n > 0) {
      total += n;
      continue;
    }
    if (n == 0) return total;
    if (errno == EINTR) continue;
    return total > 0 ? total : -1;
  }
}

// Queues a copy of one bounded kind, filled by `fill`. When the ring is full
// its oldest copy gives its slot to the new one, and the drop is counted.
template <typename Copy, typename Fill>
void enqueue_newest(delivery_ring* ring, Copy* slots, uint64_t seq, uint32_t* unlogged,
                    uint32_t* dropped, Fill fill) {
  bool dropped_oldest = false;
  Copy* slot = &slots[delivery_ring_push(ring, &dropped_oldest)];
  fill(slot);
  slot->seq = seq;
  if (dropped_oldest) {
    ++*unlogged;
    ++*dropped;
  }
}

// Takes the oldest copy of one bounded kind, with the drops not logged yet.
template <typename Copy>
void take_from(delivery_ring* ring, const Copy* slots, uint32_t* unlogged, Copy* out,
               uint32_t* drops) {
  uint32_t slot = 0;
  delivery_ring_pop(ring, &slot);
  *out = slots[slot];
  *drops = *unlogged;
  *unlogged = 0;
}

void log_drops(uint32_t drops, const char* what) {
  if (drops > 0) GPS_LOGE("host callbacks too slow: dropped %u undelivered %s", drops, what);
}

}  // namespace

// The state as the module is loaded: zero, with every descriptor closed.
// Every field is given, in order, so that it is a constant (the module needs
// no start-up code for it) and a field added later cannot be left out.
extern "C" {
KESTREL_EXPORT gps_engine_state state = {
    {},          // reader
    nullptr,     // status_cb
    nullptr,     // create_thread_cb
    {},          // gps_status
    {-1, -1},    // request_fds
    {},          // callback_thread
    {},          // reader_thread
    -1,          // port_fd
    -1,          // reader_stop_fd
    0, 0, 0, 0,  // dropped_status, dropped_sv_status, dropped_locations, dropped_nmea
};
}

RequestChannel gps_request_channel;

void gps_post_request(int code) { gps_request_channel.post(code); }

void callback_thread_main(void* /*arg*/) { gps_request_channel.serve(); }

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

int epoll_create_cloexec() {
  const int fd = epoll_create(1);
  if (fd < 0) return -1;
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int RequestChannel::open(gps_create_thread create_thread) {
  if (!create_thread) {
    GPS_LOGE("could not create callback thread: no create_thread_cb");
    return -1;
  }
  {
    MutexLock guard(&lock_);
    if (open_) {
      GPS_LOGE("could not open the request channel: it is open already");
      return -1;
    }
    int fds[2];
    if (socketpair(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) {
      GPS_LOGE("could not create thread control socket pair: %s", strerror(errno));
      return -1;
    }
    write_fd_ = fds[0];
    read_fd_ = fds[1];
    epoll_fd_ = epoll_create_cloexec();
    if (epoll_fd_ < 0 || epoll_add_nonblocking(epoll_fd_, read_fd_) < 0) {
      GPS_LOGE("could not watch the thread control socket: %s", strerror(errno));
      closeDescriptors();
      return -1;
    }
    state.request_fds[0] = write_fd_;
    state.request_fds[1] = read_fd_;
    open_ = true;
    accepting_ = true;
    wake_sent_ = false;
    thread_expected_ = true;
    thread_running_ = false;
    quit_ = false;
    thread_joinable_ = false;
    clock_failure_logged_ = false;
    next_seq_ = 0;
    status_.reset();
    delivery_ring_init(&sv_status_ring_, kSvStatusSlots);
    delivery_ring_init(&location_ring_, kLocationSlots);
    delivery_ring_init(&nmea_ring_, kNmeaSlots);
    unlogged_sv_status_ = unlogged_locations_ = unlogged_nmea_ = 0;
  }
  // Not under the lock: the host's thread may start serving at once.
  const pthread_t thread = create_thread(kCallbackThreadName, callback_thread_main, nullptr);
  state.callback_thread = thread;
  if (thread == 0) {
    {
      // A thread the host reported as not created must not serve later;
      // one that did start regardless is ended by end() like any other.
      MutexLock guard(&lock_);
      thread_expected_ = false;
    }
    GPS_LOGE("could not create callback thread: create_thread_cb returned 0");
    end();
    return -1;
  }
  return 0;
}

void RequestChannel::end() {
  bool join = false;
  pthread_t thread{};
  {
    MutexLock guard(&lock_);
    if (!open_) return;
    accepting_ = false;
    quit_ = true;
    if (thread_expected_ || thread_running_) {
      // The thread carries out what is pending, then sees quit_. When the
      // pair cannot take the wake-up, the end of the stream wakes it too.
      if (!send_byte(write_fd_, REQ_QUIT)) shutdown(write_fd_, SHUT_WR);
      while (thread_expected_ || thread_running_) pthread_cond_wait(&thread_changed_, &lock_);
    }
    join = thread_joinable_;
    thread = thread_;
    thread_joinable_ = false;
    closeDescriptors();
    status_.reset();
    open_ = false;
  }
  // The thread no longer touches the channel and only returns now: no
  // module thread is left once end returns.
  if (join) pthread_join(thread, nullptr);
}

void RequestChannel::closeDescriptors() {
  int* const fds[] = {&write_fd_, &read_fd_, &epoll_fd_};
  for (int* fd : fds) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  state.request_fds[0] = -1;
  state.request_fds[1] = -1;
}

void RequestChannel::post(int code) {
  const auto byte = static_cast<unsigned char>(code & 0xFF);
  MutexLock guard(&lock_);
  if (!accepting_) return;
  const uint64_t seq = next_seq_;
  switch (byte) {
    case REQ_STATUS:
      // Never dropped: only the host's own calls produce status reports.
      if (!status_.push(StatusCopy{seq, state.status_cb, state.gps_status})) {
        GPS_LOGE("could not keep a status report: out of memory");
        return;
      }
      break;
    case REQ_SV_STATUS:
      enqueue_newest(&sv_status_ring_, sv_status_, seq, &unlogged_sv_status_,
                     &state.dropped_sv_status, [](SvStatusCopy* s) {
                       s->cb = state.reader.sv_status_cb;
                       s->sv_status = state.reader.sv_status;
                     });
      break;
    case REQ_LOCATION:
      enqueue_newest(&location_ring_, location_, seq, &unlogged_locations_,
                     &state.dropped_locations, [](LocationCopy* s) {
                       s->cb = state.reader.location_cb;
                       s->fix = state.reader.fix;
                     });
      break;
    case REQ_NMEA:
      enqueue_newest(&nmea_ring_, nmea_, seq, &unlogged_nmea_, &state.dropped_nmea,
                     [](NmeaCopy* s) {
                       const nmea_reader& r = state.reader;
                       s->cb = r.nmea_cb;
                       s->length = r.line_length;
                       if (s->length < 0) s->length = 0;
                       if (s->length > NMEA_MAX_SIZE) s->length = NMEA_MAX_SIZE;
                       memcpy(s->text, r.line, static_cast<size_t>(s->length));
                       s->text[s->length] = '\0';
                     });
      break;
    default:
      return;  // codes that carry nothing
  }
  ++next_seq_;
  wake(byte);
}

void RequestChannel::wake(unsigned char code) {
  // One wake-up in the pair is enough: the thread takes every pending
  // request once it reads it. So the pair never fills, however many
  // requests wait.
  if (!wake_sent_ && send_byte(write_fd_, code)) wake_sent_ = true;
}

bool RequestChannel::takeOldest(Taken* out) {
  int code = -1;
  uint64_t oldest = UINT64_MAX;
  auto consider = [&](int kind, uint64_t seq) {
    if (seq < oldest) {
      oldest = seq;
      code = kind;
    }
  };
  if (const StatusCopy* s = status_.front()) consider(REQ_STATUS, s->seq);
  if (sv_status_ring_.count > 0) consider(REQ_SV_STATUS, sv_status_[sv_status_ring_.head].seq);
  if (location_ring_.count > 0) consider(REQ_LOCATION, location_[location_ring_.head].seq);
  if (nmea_ring_.count > 0) consider(REQ_NMEA, nmea_[nmea_ring_.head].seq);
  out->code = code;
  out->drops = 0;
  switch (code) {
    case REQ_STATUS:
      status_.pop(&out->status);
      return true;
    case REQ_SV_STATUS:
      take_from(&sv_status_ring_, sv_status_, &unlogged_sv_status_, &out->sv_status, &out->drops);
      return true;
    case REQ_LOCATION:
      take_from(&location_ring_, location_, &unlogged_locations_, &out->location, &out->drops);
      return true;
    case REQ_NMEA:
      take_from(&nmea_ring_, nmea_, &unlogged_nmea_, &out->nmea, &out->drops);
      return true;
    default:
      return false;
  }
}

bool RequestChannel::currentSeconds(int64_t* seconds) {
#ifdef __NR_clock_gettime64
  // A 32-bit time_t ends in 2038; the kernel's 64-bit clock call does not.
  if (sizeof(time_t) < sizeof(int64_t)) {
    struct {
      int64_t tv_sec;
      int64_t tv_nsec;
    } now{};
    if (syscall(__NR_clock_gettime64, CLOCK_REALTIME, &now) == 0) {
      *seconds = now.tv_sec;
      return true;
    }
  }
#endif
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;  // EOVERFLOW: past time_t
  *seconds = now.tv_sec;
  return true;
}

bool RequestChannel::deliverPending() {
  for (;;) {
    Taken t;
    {
      MutexLock guard(&lock_);
      if (!takeOldest(&t)) return !quit_;
    }
    switch (t.code) {
      case REQ_STATUS:
        if (t.status.cb) t.status.cb(&t.status.status);
        break;
      case REQ_SV_STATUS:
        log_drops(t.drops, "satellite reports");
        if (t.sv_status.cb) t.sv_status.cb(&t.sv_status.sv_status);
        break;
      case REQ_LOCATION:
        log_drops(t.drops, "fixes");
        if (t.location.cb) t.location.cb(&t.location.fix);
        break;
      case REQ_NMEA: {
        log_drops(t.drops, "sentences");
        if (!t.nmea.cb) break;
        // One-second resolution, taken when the request is carried out.
        int64_t seconds = 0;
        if (!currentSeconds(&seconds)) {
          // Only this thread reads and writes the mark.
          if (!clock_failure_logged_) {
            GPS_LOGE("current time cannot be read (%s): sentences are stamped 0", strerror(errno));
          }
          clock_failure_logged_ = true;
          seconds = 0;
        }
        t.nmea.cb(static_cast<GpsUtcTime>(seconds) * kMillisPerSecond, t.nmea.text, t.nmea.length);
        break;
      }
      default:
        break;
    }
  }
}

void RequestChannel::waitForRequests(int epfd, int read_fd) {
  for (;;) {
    struct epoll_event event {};
    const int n = epoll_wait(epfd, &event, 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Waiting again would fail again at once: the thread would spin.
      GPS_LOGE("epoll_wait() unexpected error: %s", strerror(errno));
      return;
    }
    if (n == 0) continue;
    if (event.events & (EPOLLERR | EPOLLHUP)) {
      GPS_LOGE("EPOLLERR or EPOLLHUP after epoll_wait()!");
      GPS_LOGE("main loop terminated unexpectedly!");
      return;
    }
    if (!(event.events & EPOLLIN)) continue;
    if (event.data.fd != read_fd) {
      GPS_LOGE("epoll_wait() returned unkown fd %d ?", event.data.fd);
      continue;
    }
    const ssize_t got = drain(read_fd);
    bool quit;
    {
      MutexLock guard(&lock_);
      wake_sent_ = false;
      quit = quit_;
    }
    if (got == 0 && !quit) {
      // The write end was shut down by someone else: nothing can come.
      GPS_LOGE("EPOLLERR or EPOLLHUP after epoll_wait()!");
      GPS_LOGE("main loop terminated unexpectedly!");
      return;
    }
    if (!deliverPending()) return;
  }
}

void RequestChannel::serve() {
  // Whether end() may join this thread: only the thread itself can ask
  // safely, as a detached thread's handle is no longer valid once it ends.
  int detach_state = PTHREAD_CREATE_DETACHED;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getdetachstate(&attr, &detach_state);
    pthread_attr_destroy(&attr);
  }
  int epfd, read_fd;
  {
    MutexLock guard(&lock_);
    if (!thread_expected_) return;  // started for an open() that gave up on it
    thread_expected_ = false;
    thread_running_ = true;
    thread_ = pthread_self();
    thread_joinable_ = detach_state == PTHREAD_CREATE_JOINABLE;
    epfd = epoll_fd_;
    read_fd = read_fd_;
  }
  // Both descriptors stay open until end() has seen this thread stop.
  waitForRequests(epfd, read_fd);
  MutexLock guard(&lock_);
  thread_running_ = false;
  accepting_ = false;  // nobody would carry out what is posted from now on
  pthread_cond_broadcast(&thread_changed_);
}
