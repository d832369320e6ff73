#include "hal/gpsd/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <inttypes.h>
#include <cstdio>
#include <cstring>
#include <new>

#include "hal/gpsd/json_line.h"
#include "host/log.h"

namespace kestrel_gpsd {

// The whole of the service's memory, fixed at start: kSlots sessions of
// 72 KiB (64 KiB of output, 4 KiB of request, 4 KiB read), the hand-off,
// the latest reports and one answer being built. README.md states the
// figure.
static_assert(sizeof(Service) < 2560 * 1024, "the service's memory is bounded as documented");

namespace {

constexpr char kTag[] = "kestrel-gpsd";
constexpr int kProtoMajor = 3;
constexpr int kProtoMinor = 14;
constexpr size_t kMaxDriverBytes = 256;
constexpr size_t kWhyBytes = 160;
constexpr int kDrainReads = 16;  // at most 64 KiB read and dropped before a close
constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kNsPerMs = 1000000;
// Connections stay in the backlog while accepting pauses; poll itself
// failing (no memory) is waited out the same way.
constexpr long kPollRetryNs = Service::kAcceptPauseMs * kNsPerMs;

int64_t clockMs(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kMsPerSecond + ts.tv_nsec / kNsPerMs;
}

bool setFlags(int fd) {
  const int fl = fcntl(fd, F_GETFL);
  return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

void closeFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// "cannot WHAT 127.0.0.1:PORT: reason", from errno.
bool fail(char* error, size_t errorBytes, const char* what, uint16_t port) {
  snprintf(error, errorBytes, "cannot %s 127.0.0.1:%u: %s", what, port, strerror(errno));
  return false;
}

// Connection errors that accept passes on from a client already gone.
bool clientGone(int error) {
  return error == ECONNABORTED || error == EPROTO || error == ENETDOWN || error == ENOPROTOOPT ||
         error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH || error == EOPNOTSUPP ||
         error == ENETUNREACH;
}

}  // namespace

Service* Service::start(uint16_t port, const Identity& identity, char* error, size_t errorBytes) {
  Service* s = new (std::nothrow) Service();
  if (s == nullptr) {
    snprintf(error, errorBytes, "no memory for a gpsd service");
    return nullptr;
  }
  if (!s->setUp(port, identity, error, errorBytes)) {
    delete s;
    return nullptr;
  }
  return s;
}

bool Service::setUp(uint16_t port, const Identity& identity, char* error, size_t errorBytes) {
  listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listenFd_ < 0 || !setFlags(listenFd_)) return fail(error, errorBytes, "open a socket for", port);
  // A port that a run just left may still hold connections in TIME_WAIT.
  const int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The kernel's buffers of every client's socket, bounded: a connection
  // takes them from the listening socket, from its handshake on.
  const int sendBuffer = kSendBufferBytes;
  const int receiveBuffer = kReceiveBufferBytes;
  if (setsockopt(listenFd_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) != 0 ||
      setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0) {
    return fail(error, errorBytes, "size the buffers of", port);
  }
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // this machine only
  if (bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd_, kBacklog) != 0) {
    return fail(error, errorBytes, "listen on", port);
  }
  socklen_t length = sizeof address;
  if (getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(error, errorBytes, "find the port of", port);
  }
  port_ = ntohs(address.sin_port);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    snprintf(error, errorBytes, "cannot make a pipe: %s", strerror(errno));
    return false;
  }
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  if (!setFlags(wakeRead_) || !setFlags(wakeWrite_)) {
    snprintf(error, errorBytes, "cannot set up a pipe: %s", strerror(errno));
    return false;
  }

  snprintf(devicePath_, sizeof devicePath_, "%s", identity.devicePath);
  char activated[kIsoTimeBytes];
  const size_t activatedLength = formatIsoTime(identity.activatedMs, activated);
  const size_t driverLength = strlen(identity.driver);
  versionLength_ = JsonLine(version_, sizeof version_)
                       .open("VERSION")
                       .key("release").string(identity.release)
                       .key("rev").string(identity.rev)
                       .key("proto_major").integer(kProtoMajor)
                       .key("proto_minor").integer(kProtoMinor)
                       .finish();
  devicesLength_ = JsonLine(devices_, sizeof devices_)
                       .open("DEVICES")
                       .openList("devices")
                       .openObject()
                       .key("class").string("DEVICE")
                       .key("path").string(devicePath_)
                       .key("driver").string(identity.driver,
                                             driverLength < kMaxDriverBytes ? driverLength
                                                                            : kMaxDriverBytes)
                       .key("activated").string(activated, activatedLength)
                       .closeObject()
                       .closeList()
                       .finish();
  // Without its line end: it goes into a POLL's list.
  noFixTpvLength_ = JsonLine(noFixTpv_, sizeof noFixTpv_)
                        .open("TPV")
                        .key("device").string(devicePath_)
                        .key("mode").integer(0)
                        .finish();
  if (versionLength_ == 0 || devicesLength_ == 0 || noFixTpvLength_ == 0) {
    snprintf(error, errorBytes, "the service's own objects do not fit their buffers");
    return false;
  }
  --noFixTpvLength_;
  const ServiceFacts facts = {version_, versionLength_, devices_, devicesLength_, devicePath_,
                              noFixTpv_, noFixTpvLength_};
  facts_ = facts;

  const int rc = pthread_create(&thread_, nullptr, threadMain, this);
  if (rc != 0) {
    snprintf(error, errorBytes, "cannot start the gpsd service's thread: %s", strerror(rc));
    return false;
  }
  threadStarted_ = true;
  // Named here rather than by the thread itself, so that it carries its
  // name from the moment start() returns.
  pthread_setname_np(thread_, kTag);
  return true;
}

Service::~Service() {
  if (threadStarted_) {
    __atomic_store_n(&stopping_, 1, __ATOMIC_RELEASE);
    wake();
    pthread_join(thread_, nullptr);
  }
  for (Slot& s : slots_) closeFd(&s.fd);
  closeFd(&listenFd_);
  closeFd(&wakeRead_);
  closeFd(&wakeWrite_);
}

void Service::wake() {
  const char byte = 1;
  // A full pipe already holds a wake-up.
  while (write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
  }
}

bool Service::publish(Report kind, const char* bytes, size_t length) {
  const bool taken = handoff_.put(kind, bytes, length);
  // One byte in the pipe wakes the thread for every report before it: the
  // thread clears the flag after draining the pipe, before it takes them.
  if (__atomic_exchange_n(&wakePending_, 1, __ATOMIC_ACQ_REL) == 0) wake();
  return taken;
}

void* Service::threadMain(void* self) {
  // A batch thread is not run ahead of the thread that wakes it: the
  // wake-up byte publish() writes does not hand the callback thread's CPU
  // to the service. (Lowering one's own policy needs no privilege; should
  // it fail, the service runs as it is.) Its share of the CPU is the
  // process's; a connect flood is met by the backlog (kBacklog) and by
  // draining it whole each round (kAcceptsPerRound).
  sched_param param;
  memset(&param, 0, sizeof param);
  sched_setscheduler(0, SCHED_BATCH, &param);
  static_cast<Service*>(self)->run();
  return nullptr;
}

AnswerContext Service::context(int64_t wallMs) {
  const AnswerContext c = {&facts_,          latestTpv_, latestTpvLength_, latestSky_,
                           latestSkyLength_, wallMs,     scratch_};
  return c;
}

// The service's thread: waits in poll for the wake-up pipe, connections,
// requests and room to send; then hands the published reports to the
// sessions, reads at most Session::kInputBytes from each client that sent
// something, sends what each can take (answering, as the output makes
// room, the requests that waited for it), and accepts a few connections.
void Service::run() {
  pollfd fds[2 + kSlots];
  Slot* polled[2 + kSlots];
  for (;;) {
    if (__atomic_load_n(&stopping_, __ATOMIC_ACQUIRE)) {
      linger();
      return;
    }
    int64_t now = clockMs(CLOCK_MONOTONIC);
    nfds_t n = 0;
    fds[n++] = {wakeRead_, POLLIN, 0};
    int timeout = -1;
    const bool accepting = now >= acceptPausedUntilMs_;
    if (accepting) {
      fds[n++] = {listenFd_, POLLIN, 0};
    } else {
      timeout = static_cast<int>(acceptPausedUntilMs_ - now);
    }
    const nfds_t firstClient = n;
    for (Slot& s : slots_) {
      if (s.fd < 0) continue;
      const short events = static_cast<short>((s.session.reading() ? POLLIN : 0) |
                                              (s.session.pendingBytes() > 0 ? POLLOUT : 0));
      polled[n] = &s;
      fds[n++] = {s.fd, events, 0};
    }
    if (poll(fds, n, timeout) < 0) {
      if (errno == EINTR) continue;
      __android_log_print(ANDROID_LOG_ERROR, kTag, "poll failed: %s", strerror(errno));
      const timespec pause = {0, kPollRetryNs};
      nanosleep(&pause, nullptr);
      continue;
    }
    if (fds[0].revents != 0) {
      char drain[64];
      while (read(wakeRead_, drain, sizeof drain) > 0) {
      }
    }
    __atomic_exchange_n(&wakePending_, 0, __ATOMIC_ACQ_REL);
    takeReports();
    now = clockMs(CLOCK_MONOTONIC);
    for (nfds_t i = firstClient; i < n; ++i) {
      Slot& s = *polled[i];
      if (s.fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && s.session.reading()) {
        receive(s, now);
      }
    }
    for (Slot& s : slots_) {
      if (s.fd < 0) continue;
      serve(s, now);
      if (s.fd >= 0 && s.session.state() == SessionState::Closing &&
          s.session.pendingBytes() == 0) {
        // What it sent after is dropped first (as far as it has come), so
        // that the close is an orderly end after the error, not a reset
        // that could overtake it.
        char drain[Session::kInputBytes];
        for (int i = 0; i < kDrainReads && recv(s.fd, drain, sizeof drain, MSG_DONTWAIT) > 0; ++i) {
        }
        char why[kWhyBytes];
        snprintf(why, sizeof why, "it sent a request longer than %zu bytes",
                 RequestReader::kMaxBytes);
        close(s, why);
      }
    }
    if (accepting && fds[1].revents != 0) acceptClients(now);
  }
}

void Service::takeReports() {
  Report kind;
  size_t length = 0;
  while (handoff_.take(&kind, report_, &length)) {
    if (kind == Report::Tpv) {
      memcpy(latestTpv_, report_, length);
      latestTpvLength_ = length;
    } else if (kind == Report::Sky) {
      memcpy(latestSky_, report_, length);
      latestSkyLength_ = length;
    }
    for (Slot& s : slots_) {
      if (s.fd < 0) continue;
      s.session.deliver(kind, report_, length);
      if (s.session.state() == SessionState::Overflowed) {
        close(s, "more output waited for it than its bound allows: it does not read");
      }
    }
  }
  const uint32_t dropped = handoff_.takeDropped();
  if (dropped > 0) {
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "dropped %" PRIu32 " reports: the service fell behind the module", dropped);
  }
}

void Service::receive(Slot& s, int64_t nowMs) {
  size_t room = 0;
  char* space = s.session.input(&room);
  ssize_t n;
  do {
    n = recv(s.fd, space, room, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    close(s, n == 0 ? "it hung up" : strerror(errno));
    return;
  }
  if (s.session.received(static_cast<size_t>(n), context(clockMs(CLOCK_REALTIME))) > 0) {
    s.lastActivity = ++activity_;
    s.lastActivityMs = nowMs;
  }
}

// Sends what the client takes; as that makes room, answers the requests
// that waited for it, and sends again.
void Service::serve(Slot& s, int64_t nowMs) {
  while (send(s) && s.session.holding()) {
    if (s.session.resume(context(clockMs(CLOCK_REALTIME))) == 0) return;
    s.lastActivity = ++activity_;
    s.lastActivityMs = nowMs;
  }
}

// Sends as much as the socket takes. False when the client was closed.
bool Service::send(Slot& s) {
  for (;;) {
    size_t length = 0;
    const char* bytes = s.session.pending(&length);
    if (length == 0) return true;
    const ssize_t n = ::send(s.fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0) {
      close(s, errno == EPIPE || errno == ECONNRESET ? "it hung up" : strerror(errno));
      return false;
    }
    s.session.sent(static_cast<size_t>(n));
  }
}

void Service::close(Slot& s, const char* why) {
  __android_log_print(ANDROID_LOG_INFO, kTag, "client %u closed: %s", s.id, why);
  closeFd(&s.fd);
}

void Service::acceptClients(int64_t nowMs) {
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    sockaddr_in peer;
    socklen_t peerLength = sizeof peer;
    const int fd = accept(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (fd < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      if (e == EINTR || clientGone(e)) continue;
      // EMFILE, ENFILE, ENOBUFS, ENOMEM, or anything unforeseen: the
      // connection waits in the backlog, and the listening socket stays
      // readable; left alone for a while, it cannot make the thread spin.
      acceptPausedUntilMs_ = nowMs + kAcceptPauseMs;
      if (!acceptFailing_) {
        __android_log_print(ANDROID_LOG_WARN, kTag,
                            "cannot accept clients: %s; trying again every %d ms", strerror(e),
                            kAcceptPauseMs);
        acceptFailing_ = true;
      }
      return;
    }
    if (acceptFailing_) {
      __android_log_print(ANDROID_LOG_INFO, kTag, "accepting clients again");
      acceptFailing_ = false;
    }
    if (!setFlags(fd)) {
      __android_log_print(ANDROID_LOG_WARN, kTag, "cannot set up a client's connection: %s",
                          strerror(errno));
      ::close(fd);
      continue;
    }
    place(fd, ntohs(peer.sin_port), nowMs);
  }
}

// A new client takes a free slot, else the slot of the client idle the
// longest among those not watching; when every slot holds a watching
// client, the newcomer is told so and closed.
void Service::place(int fd, uint16_t peerPort, int64_t nowMs) {
  const unsigned id = nextId_++;
  Slot* slot = nullptr;
  for (Slot& s : slots_) {
    if (s.fd < 0) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) {
    for (Slot& s : slots_) {
      const bool spare = !s.session.watch().enable || s.session.state() != SessionState::Open;
      if (spare && (slot == nullptr || s.lastActivity < slot->lastActivity)) slot = &s;
    }
    if (slot != nullptr) {
      char why[kWhyBytes];
      snprintf(why, sizeof why,
               "its slot went to client %u (it was the longest idle, %" PRId64
               " ms, of those not watching)",
               id, nowMs - slot->lastActivityMs);
      close(*slot, why);
    }
  }
  if (slot == nullptr) {
    char line[256];
    char message[128];
    snprintf(message, sizeof message, "all %zu client slots hold watching clients", kSlots);
    const size_t length = JsonLine(line, sizeof line).open("ERROR").key("message").string(message).finish();
    // Best effort: a fresh connection has room for one short line.
    while (::send(fd, line, length, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
    ::close(fd);
    __android_log_print(ANDROID_LOG_INFO, kTag, "client %u refused: %s", id, message);
    return;
  }
  slot->fd = fd;
  slot->id = id;
  slot->lastActivity = ++activity_;
  slot->lastActivityMs = nowMs;
  slot->session.begin(facts_);
  __android_log_print(ANDROID_LOG_INFO, kTag, "client %u connected from 127.0.0.1:%u", id,
                      peerPort);
  send(*slot);
}

// The end: no more clients or requests; what is queued (the reports
// published up to the stop included) goes out as far as each client takes
// it within kLingerMs, then every connection is closed.
void Service::linger() {
  closeFd(&listenFd_);
  takeReports();
  const int64_t end = clockMs(CLOCK_MONOTONIC) + kLingerMs;
  pollfd fds[kSlots];
  Slot* polled[kSlots];
  for (;;) {
    nfds_t n = 0;
    for (Slot& s : slots_) {
      if (s.fd < 0 || s.session.pendingBytes() == 0) continue;
      polled[n] = &s;
      fds[n++] = {s.fd, POLLOUT, 0};
    }
    const int64_t now = clockMs(CLOCK_MONOTONIC);
    if (n == 0 || now >= end) break;
    if (poll(fds, n, static_cast<int>(end - now)) < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents != 0) send(*polled[i]);
    }
  }
  for (Slot& s : slots_) {
    if (s.fd >= 0) close(s, "the service stopped");
  }
}

}  // namespace kestrel_gpsd
