// Input devices.
//
// A simulated input device is a terminal underneath, which hands over any
// number of bytes and reads end of file once the device is gone. Descriptors
// open on an evdev node (major 13) are answered as evdev answers instead:
// - a read of fewer bytes than one event fails with EINVAL, and a read
//   returns whole events only: the start of a record that the terminal
//   hands over in part is kept for the next read (a blocking read waits for
//   its rest, a non-blocking one fails with EAGAIN);
// - once the bench marks the device removed (records::kRemovedInputs), read
//   fails with ENODEV whatever was queued, and poll and ppoll report
//   POLLERR|POLLHUP, with POLLIN as well when events were left unread.
// One reader per descriptor at a time, as for any record stream.
#undef _FORTIFY_SOURCE
#include <fcntl.h>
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

void inputOpened(int fd, dev_t node) {
  if (fd < 0 || fd >= kMaxTrackedFd) return;
  setInputNode(fd, major(node) == kInputMajor ? static_cast<unsigned long long>(node) + 1 : 0);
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
