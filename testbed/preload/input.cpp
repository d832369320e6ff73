// Input devices.
//
// Each open of an evdev node (major 13) gets a queue of its own from the
// board, as evdev gives each open file one: the program's descriptor is
// the read end of that queue, a FIFO that holds whole packets of whole
// events, and umockdev's descriptor stays hidden behind it for the
// requests (see i2c.cpp). What the descriptor does beyond a FIFO is
// answered as evdev answers:
// - a read of fewer bytes than one event fails with EINVAL, and a read
//   returns whole events only (a stream that hands over a record in part,
//   such as umockdev's node read through fopen, has the start kept for the
//   next read: a blocking read waits for its rest, a non-blocking one fails
//   with EAGAIN);
// - once the bench marks the device removed (records::kRemovedInputs), read
//   fails with ENODEV whatever was queued, and poll and ppoll report
//   POLLERR|POLLHUP, with POLLIN as well when events were left unread.
// One reader per descriptor at a time, as for any record stream.
#undef _FORTIFY_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <linux/input.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "testbed/preload/shim.h"
#include "testbed/records.h"

namespace rec = testbed::records;

namespace shim {

namespace {

constexpr unsigned kInputMajor = 13;
constexpr size_t kEventBytes = sizeof(input_event);

// The node of each descriptor open on an evdev node, as its dev_t + 1;
// 0 for every other descriptor.
std::atomic<unsigned long long> gInputNode[kMaxTrackedFd];
// The start of a record a read got in part, per descriptor.
unsigned char gInputCarry[kMaxTrackedFd][kEventBytes];
size_t gInputCarried[kMaxTrackedFd];
pthread_mutex_t gInputMutex = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

bool isInput(int fd) {
  return fd >= 0 && fd < kMaxTrackedFd && gInputNode[fd].load(std::memory_order_acquire) != 0;
}

namespace {

void setInputNode(int fd, unsigned long long node) {
  if (fd < 0 || fd >= kMaxTrackedFd) return;
  if (node == 0 && gInputNode[fd].load(std::memory_order_acquire) == 0) return;
  pthread_mutex_lock(&gInputMutex);
  gInputCarried[fd] = 0;
  gInputNode[fd].store(node, std::memory_order_release);
  pthread_mutex_unlock(&gInputMutex);
}

}  // namespace

void inputStreamOpened(int fd, dev_t node) {
  if (fd < 0 || fd >= kMaxTrackedFd) return;
  setInputNode(fd, major(node) == kInputMajor ? static_cast<unsigned long long>(node) + 1 : 0);
}

namespace {

// The read end of a queue of its own for the open file behind umockdev's
// descriptor `fd`, opened with the program's `flags`; -1 when the board
// gives none (a removed device), and the program reads umockdev's node.
int openQueue(int fd, int flags) {
  using IoctlFn = int (*)(int, unsigned long, ...);
  static IoctlFn realIoctl = next<IoctlFn>("ioctl");
  const int savedErrno = errno;
  const int number = realIoctl(fd, rec::kEvdevQueueRequest, 0);
  char rel[64];
  char path[PATH_MAX];
  int queue = -1;
  if (number >= 0) {
    snprintf(rel, sizeof rel, "%s/%d", rec::kEvdevQueues, number);
    if (benchPath(rel, path)) {
      queue = realOpen()(path, O_RDONLY | O_NONBLOCK | (flags & O_CLOEXEC));
      unlink(path);
    }
  }
  if (queue >= 0 && (flags & O_NONBLOCK) == 0) {
    fcntl(queue, F_SETFL, fcntl(queue, F_GETFL) & ~O_NONBLOCK);
  }
  errno = savedErrno;
  return queue;
}

}  // namespace

int inputOpened(int fd, dev_t node, int flags) {
  if (fd < 0 || fd >= kMaxTrackedFd) return fd;
  setInputNode(fd, 0);
  if (major(node) != kInputMajor) return fd;
  const unsigned long long tag = static_cast<unsigned long long>(node) + 1;
  const int queue = openQueue(fd, flags);
  if (queue < 0 || queue >= kMaxTrackedFd || !hideBehind(fd, queue)) {
    if (queue >= 0) next<CloseFn>("close")(queue);
    setInputNode(fd, tag);
    return fd;
  }
  setInputNode(queue, tag);
  return queue;
}

void inputCopied(int from, int to) {
  if (to < 0 || to >= kMaxTrackedFd || from == to) return;
  setInputNode(to, isInput(from) ? gInputNode[from].load() : 0);
}

void inputClosed(int fd) { setInputNode(fd, 0); }

namespace {

// Whether the bench marks the evdev node `node` (dev_t + 1) removed, and
// whether events were left unread then.
bool inputRemoved(unsigned long long node, bool* queued) {
  const dev_t dev = static_cast<dev_t>(node - 1);
  char rel[64];
  snprintf(rel, sizeof rel, "%s/%u:%u", rec::kRemovedInputs, major(dev), minor(dev));
  char* mark = readRecord(rel);
  if (mark == nullptr) return false;
  if (queued != nullptr) *queued = strncmp(mark, rec::kQueuedMark, strlen(rec::kQueuedMark)) == 0;
  free(mark);
  return true;
}

// Moves the carried start of a record to `out`; returns its length.
size_t takeCarry(int fd, unsigned char* out) {
  pthread_mutex_lock(&gInputMutex);
  const size_t n = gInputCarried[fd];
  memcpy(out, gInputCarry[fd], n);
  gInputCarried[fd] = 0;
  pthread_mutex_unlock(&gInputMutex);
  return n;
}

void keepCarry(int fd, const unsigned char* bytes, size_t n) {
  pthread_mutex_lock(&gInputMutex);
  memcpy(gInputCarry[fd], bytes, n);
  gInputCarried[fd] = n;
  pthread_mutex_unlock(&gInputMutex);
}

}  // namespace

ssize_t inputRead(int fd, void* buf, size_t n, ReadFn real) {
  const unsigned long long node = gInputNode[fd].load(std::memory_order_acquire);
  if (inputRemoved(node, nullptr)) {
    errno = ENODEV;
    return -1;
  }
  if (n == 0) return real(fd, buf, 0);
  if (n < kEventBytes) {
    errno = EINVAL;
    return -1;
  }
  unsigned char* out = static_cast<unsigned char*>(buf);
  const size_t room = n - n % kEventBytes;
  for (;;) {
    const size_t have = takeCarry(fd, out);
    const ssize_t got = real(fd, out + have, room - have);
    if (got <= 0) {
      const int error = errno;
      keepCarry(fd, out, have);
      if (inputRemoved(node, nullptr)) {
        errno = ENODEV;
        return -1;
      }
      errno = error;
      return got;
    }
    const size_t total = have + static_cast<size_t>(got);
    const size_t whole = total - total % kEventBytes;
    keepCarry(fd, out + whole, total - whole);
    if (whole > 0) return static_cast<ssize_t>(whole);
    if ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0) {
      errno = EAGAIN;
      return -1;
    }
  }
}

bool anyInput(const pollfd* fds, nfds_t n) {
  for (nfds_t i = 0; i < n; ++i) {
    if (isInput(fds[i].fd)) return true;
  }
  return false;
}

int inputPollResult(pollfd* fds, nfds_t n, int ready) {
  bool changed = false;
  for (nfds_t i = 0; i < n; ++i) {
    bool queued = false;
    if (!isInput(fds[i].fd) || !inputRemoved(gInputNode[fds[i].fd].load(), &queued)) continue;
    fds[i].revents = static_cast<short>(POLLERR | POLLHUP |
                                        (queued ? fds[i].events & (POLLIN | POLLRDNORM) : 0));
    changed = true;
  }
  if (!changed) return ready;
  int count = 0;
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents != 0) ++count;
  }
  return count;
}

}  // namespace shim
