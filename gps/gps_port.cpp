#include "gps/gps_port.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "gps/gps_engine.h"
#include "gps/gps_internal.h"
#include "gps/line_speed.h"
#include "common/atomic.h"
#include "common/unique_fd.h"
#include "host/properties.h"

namespace {

constexpr char kReceiverPath[] = "/dev/ttyGPS";
constexpr char kPortProperty[] = "ro.kernel.android.gps";
constexpr char kDefaultPortPath[] = "/dev/ttyACM0";
constexpr size_t kReadChunkBytes = 512;
constexpr char kReaderThreadName[] = "gps_reader";  // at most 15 characters
// The reader thread waits on the port and on its stop event.
constexpr int kReaderEvents = 2;

// Serialises start and stop, and guards g_reader_started.
pthread_mutex_t g_navigation = PTHREAD_MUTEX_INITIALIZER;
// A reader thread was created and has not been joined yet.
bool g_reader_started = false;
// Set before the reader thread is created, cleared by the thread as it ends
// (by stop's request or on its own, after a hang-up of the port).
kestrel::Atomic<bool> g_reader_active(false);

// Ends what an earlier start left behind: a reader thread that ended on its
// own is joined, the stop event and the port are closed. Holds g_navigation.
void end_session() {
  if (g_reader_started) {
    uint64_t one = 1;
    if (state.reader_stop_fd >= 0) {
      ssize_t n;
      do {
        n = write(state.reader_stop_fd, &one, sizeof one);
      } while (n < 0 && errno == EINTR);
    }
    // The thread owns no lock that stop holds, so it always gets to its end.
    pthread_join(state.reader_thread, nullptr);
    g_reader_started = false;
  }
  if (state.reader_stop_fd >= 0) close(state.reader_stop_fd);
  state.reader_stop_fd = -1;
  if (state.port_fd >= 0) close(state.port_fd);
  state.port_fd = -1;
}

// Line set-up for a receiver found through the property: raw input without
// CR/LF translation (a CR before LF is ignored), input flow control, no
// output translation, no local modes, 9600 baud. All else stays.
void configure_line(int fd) {
  struct termios tio;
  if (tcgetattr(fd, &tio) != 0) return;
  tio.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
  tio.c_iflag &= ~static_cast<tcflag_t>(INLCR | ICRNL);
  tio.c_iflag |= IGNCR | IXOFF;
  tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CBAUD)) | B9600;
  tio.c_lflag = 0;
  tcsetattr(fd, TCSANOW, &tio);
}

const char* speed_name_of(int fd) {
  struct termios tio;
  if (tcgetattr(fd, &tio) != 0) return "unknown";
  return gps_speed_name(tio.c_cflag);
}

// Opens a receiver device read-only. O_NOCTTY: the receiver's line must never
// become the process's controlling terminal, or its hang-up would signal the
// whole host process. O_CLOEXEC: no program the host starts inherits it.
int open_receiver(const char* path) { return open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC); }

void read_port(nmea_reader* reader, int port) {
  char buf[kReadChunkBytes];
  ssize_t n;
  do {
    n = read(port, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n > 0) nmea_reader_feed(reader, buf, static_cast<size_t>(n));
}

// The reader thread's loop; returns when the thread is to end.
void read_until_stopped(gps_engine_state* s) {
  const int port = s->port_fd;
  const int stop = s->reader_stop_fd;
  kestrel::UniqueFd epfd(epoll_create_cloexec());
  if (!epfd) {
    GPS_LOGE("%s: epoll_create() failed: %s", "reader_thread_main", strerror(errno));
    return;
  }
  if (epoll_add_nonblocking(epfd.get(), port) < 0) {
    // A device epoll cannot watch (a plain file): nothing would ever be read.
    GPS_LOGE("%s: cannot watch the GPS device: %s", "reader_thread_main", strerror(errno));
    return;
  }
  if (epoll_add_nonblocking(epfd.get(), stop) < 0) {
    GPS_LOGE("%s: cannot watch the stop event: %s", "reader_thread_main", strerror(errno));
    return;
  }
  for (;;) {
    struct epoll_event events[kReaderEvents] = {};
    const int n = epoll_wait(epfd.get(), events, kReaderEvents, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Waiting again would fail again at once: the thread would spin.
      GPS_LOGE("epoll_wait() unexpected error: %s", strerror(errno));
      return;
    }
    // Stop comes first, whatever else is ready.
    for (int i = 0; i < n; ++i)
      if (events[i].data.fd == stop) return;
    for (int i = 0; i < n; ++i) {
      const struct epoll_event& ev = events[i];
      if (ev.events & (EPOLLERR | EPOLLHUP)) {
        GPS_LOGE("EPOLLERR or EPOLLHUP after epoll_wait() !?");
        return;
      }
      if (!(ev.events & EPOLLIN)) continue;
      if (ev.data.fd != port) {
        GPS_LOGE("epoll_wait() returned unkown fd %d ?", ev.data.fd);
        continue;
      }
      read_port(&s->reader, port);
    }
  }
}

void post_status(GpsStatusValue value) {
  state.gps_status.status = value;
  gps_post_request(REQ_STATUS);
}

}  // namespace

void* reader_thread_main(void* arg) {
  read_until_stopped(static_cast<gps_engine_state*>(arg));
  g_reader_active.store(false);
  return nullptr;
}

int kestrel_gps_start(void) {
  MutexLock guard(&g_navigation);
  if (g_reader_started && g_reader_active.load()) {
    // Two reader threads must never feed the one reader.
    GPS_LOGD("%s: navigation already running", __func__);
    return 0;
  }
  end_session();

  post_status(GPS_STATUS_ENGINE_ON);
  state.gps_status.status = GPS_STATUS_SESSION_BEGIN;  // posted once a device is open

  struct stat st;
  if (lstat(kReceiverPath, &st) == 0) {
    state.port_fd = open_receiver(kReceiverPath);
    if (state.port_fd < 0) {
      const int err = errno;
      GPS_LOGE("Not able to open device - %s (%s)", kReceiverPath, strerror(err));
      state.port_fd = -err;
    }
  } else {
    state.port_fd = -EINVAL;
  }

  const char* path = kReceiverPath;
  char prop[PROPERTY_VALUE_MAX] = {};
  bool from_property = false;
  if (state.port_fd < 0) {
    property_get(kPortProperty, prop, kDefaultPortPath);
    prop[sizeof prop - 1] = '\0';
    path = prop;
    from_property = true;
    state.port_fd = open_receiver(prop);
    if (state.port_fd < 0) {
      GPS_LOGE("Failed to open a GPS device (%s)", prop);
      state.port_fd = -1;
      return 0;
    }
  }

  if (from_property && isatty(state.port_fd)) configure_line(state.port_fd);
  GPS_LOGD("Success to open GPS from %s (baudrate=%s)", path, speed_name_of(state.port_fd));
  gps_post_request(REQ_STATUS);

  state.reader_stop_fd = eventfd(0, EFD_CLOEXEC);
  if (state.reader_stop_fd < 0) {
    GPS_LOGE("could not create gps thread: %s", strerror(errno));
    return 0;
  }
  g_reader_active.store(true);
  const int rc = pthread_create(&state.reader_thread, nullptr, reader_thread_main, &state);
  if (rc != 0) {
    g_reader_active.store(false);
    GPS_LOGE("could not create gps thread: %s", strerror(rc));
    return 0;
  }
  // Named, so that the thread can be told apart in the process's listing.
  pthread_setname_np(state.reader_thread, kReaderThreadName);
  g_reader_started = true;
  return 0;
}

void gps_navigation_end() {
  MutexLock guard(&g_navigation);
  end_session();
}

int kestrel_gps_stop(void) {
  MutexLock guard(&g_navigation);
  end_session();
  post_status(GPS_STATUS_SESSION_END);
  return 0;
}
