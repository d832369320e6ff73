// I2C adapters: the open file of an adapter node, not its descriptor,
// holds what i2c-dev keeps per open (the selected slave address).
//
// umockdev forwards the requests made on a descriptor it opened itself to
// the board, one client per such descriptor, and knows nothing of copies: a
// request on a dup would reach the terminal underneath, and a close of the
// original while a copy lives would end the client. So an open of an
// adapter node keeps the descriptor umockdev opened to itself (close-on-
// exec, never handed out) and gives the program a copy of it. Every copy
// (dup, dup2, dup3, F_DUPFD) sends its requests through that hidden
// descriptor, and the last close of a copy closes it, which ends umockdev's
// client. A forked child inherits the hidden descriptor and umockdev's
// connection with it, so parent and child share the client, as they share
// the open file. A new open always gets a client of its own, however its
// number compares with an old one's. The input devices hide umockdev's
// descriptor the same way, behind a descriptor of another file.
#undef _FORTIFY_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "testbed/preload/shim.h"

namespace shim {

namespace {

constexpr unsigned kI2cMajor = 89;

// The hidden descriptor behind each copy handed to the program, + 1; 0 for
// every other descriptor.
std::atomic<int> gHidden[kMaxTrackedFd];
pthread_mutex_t gI2cMutex = PTHREAD_MUTEX_INITIALIZER;

using FcntlFn = int (*)(int, int, ...);

FcntlFn realFcntl() {
  static FcntlFn fn = next<FcntlFn>("fcntl");
  return fn;
}

bool tracked(int fd) { return fd >= 0 && fd < kMaxTrackedFd; }

// Forgets `fd` as a copy; closes the hidden descriptor when it was the last
// copy of it in this process. Call with gI2cMutex held.
void release(int fd) {
  const int hidden = gHidden[fd].load() - 1;
  if (hidden < 0) return;
  gHidden[fd].store(0);
  for (int i = 0; i < kMaxTrackedFd; ++i) {
    if (gHidden[i].load() == hidden + 1) return;
  }
  static CloseFn realClose = next<CloseFn>("close");
  const int savedErrno = errno;
  realClose(hidden);
  errno = savedErrno;
}

}  // namespace

int i2cOpened(int fd, dev_t node, int flags) {
  if (!tracked(fd)) return fd;
  pthread_mutex_lock(&gI2cMutex);
  release(fd);
  pthread_mutex_unlock(&gI2cMutex);
  if (major(node) != kI2cMajor) return fd;
  const int copy = realFcntl()(fd, (flags & O_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
  if (!tracked(copy)) {
    if (copy >= 0) next<CloseFn>("close")(copy);
    return fd;  // umockdev's own descriptor, as without the shim
  }
  realFcntl()(fd, F_SETFD, FD_CLOEXEC);
  pthread_mutex_lock(&gI2cMutex);
  gHidden[copy].store(fd + 1);
  pthread_mutex_unlock(&gI2cMutex);
  return copy;
}

bool hideBehind(int hidden, int shown) {
  if (!tracked(shown)) return false;
  realFcntl()(hidden, F_SETFD, FD_CLOEXEC);
  pthread_mutex_lock(&gI2cMutex);
  release(shown);
  gHidden[shown].store(hidden + 1);
  pthread_mutex_unlock(&gI2cMutex);
  return true;
}

void i2cCopied(int from, int to) {
  if (!tracked(to) || from == to) return;
  pthread_mutex_lock(&gI2cMutex);
  release(to);
  if (tracked(from) && gHidden[from].load() != 0) gHidden[to].store(gHidden[from].load());
  pthread_mutex_unlock(&gI2cMutex);
}

void i2cClosed(int fd) {
  if (!tracked(fd) || gHidden[fd].load(std::memory_order_acquire) == 0) return;
  pthread_mutex_lock(&gI2cMutex);
  release(fd);
  pthread_mutex_unlock(&gI2cMutex);
}

int i2cRequestTarget(int fd) {
  if (!tracked(fd)) return fd;
  const int hidden = gHidden[fd].load(std::memory_order_acquire) - 1;
  return hidden >= 0 ? hidden : fd;
}

}  // namespace shim
