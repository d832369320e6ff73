// sysfs attribute writes: each write(2) to a file under /sys opened for
// writing replaces the file's contents, as a sysfs store replaces an
// attribute's value, and is recorded (records::kAttributes).
#undef _FORTIFY_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "testbed/preload/shim.h"
#include "testbed/records.h"

namespace rec = testbed::records;

namespace shim {

namespace {

constexpr size_t kTrackedPathBytes = 512;

// dev and ino identify the file that was opened, so attributeWrite can tell when the number has
// come to stand for another file.
struct Tracked {
  dev_t dev;
  ino_t ino;
  char path[kTrackedPathBytes];
};

// Each flag is set after its gTrackedInfo entry is filled, both under gTrackMutex; isAttribute
// reads the flag alone, without the lock.
std::atomic<bool> gTracked[kMaxTrackedFd];
Tracked gTrackedInfo[kMaxTrackedFd];
pthread_mutex_t gTrackMutex = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

bool isAttribute(int fd) {
  return fd >= 0 && fd < kMaxTrackedFd && gTracked[fd].load(std::memory_order_acquire);
}

void attributeOpened(int fd, const char* path, bool forWriting) {
  if (fd < 0 || fd >= kMaxTrackedFd) return;
  const bool attribute = forWriting && startsWithDir(path, "/sys") && benchRoot() != nullptr &&
                         strlen(path) < kTrackedPathBytes;
  if (!attribute) {
    // The number may still be marked from a file opened under it before.
    if (gTracked[fd].load(std::memory_order_acquire)) gTracked[fd].store(false);
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  pthread_mutex_lock(&gTrackMutex);
  gTrackedInfo[fd].dev = st.st_dev;
  gTrackedInfo[fd].ino = st.st_ino;
  snprintf(gTrackedInfo[fd].path, kTrackedPathBytes, "%s", path);
  gTracked[fd].store(true, std::memory_order_release);
  pthread_mutex_unlock(&gTrackMutex);
}

void attributeCopied(int from, int to) {
  // A failed dup arrives as -1, and dup2 of a descriptor onto itself changes nothing.
  if (to < 0 || to >= kMaxTrackedFd || from == to) return;
  const bool tracked = from >= 0 && from < kMaxTrackedFd && gTracked[from].load();
  if (!tracked) {
    if (gTracked[to].load(std::memory_order_acquire)) gTracked[to].store(false);
    return;
  }
  pthread_mutex_lock(&gTrackMutex);
  gTrackedInfo[to] = gTrackedInfo[from];
  gTracked[to].store(true, std::memory_order_release);
  pthread_mutex_unlock(&gTrackMutex);
}

void attributeClosed(int fd) {
  if (isAttribute(fd)) gTracked[fd].store(false, std::memory_order_release);
}

// Returns false when fd no longer refers to the tracked file or the file cannot be emptied; the
// write wrapper then does an ordinary write. On true, *result is the outcome to return, -1
// included.
bool attributeWrite(int fd, const void* buf, size_t n, ssize_t* result) {
  char path[kTrackedPathBytes];
  pthread_mutex_lock(&gTrackMutex);
  struct stat st;
  const bool same = gTracked[fd].load() && fstat(fd, &st) == 0 &&
                    st.st_dev == gTrackedInfo[fd].dev && st.st_ino == gTrackedInfo[fd].ino;
  if (same) memcpy(path, gTrackedInfo[fd].path, kTrackedPathBytes);
  pthread_mutex_unlock(&gTrackMutex);
  if (!same) return false;

  // Emptying the file first keeps the tail of a longer old value out: "5" after "100" leaves "5",
  // not "500".
  if (ftruncate(fd, 0) != 0) return false;
  *result = pwrite(fd, buf, n, 0);
  if (*result < 0) return true;
  // Recording makes calls that may change errno, so the value from before them is put back at the
  // end.
  const int savedErrno = errno;
  // Attribute values are short; a longer write is recorded cut.
  constexpr size_t kValueBytes = 4096;
  const size_t valueBytes = static_cast<size_t>(*result) < kValueBytes ? *result : kValueBytes;
  // Shared by all threads, so lineMutex is held until the record is appended. The size allows
  // three bytes for each input byte: limits of 1537 and 12289 for the two encoded fields plus tab
  // and newline make 13828.
  static char line[3 * kTrackedPathBytes + 3 * kValueBytes + 4];
  static pthread_mutex_t lineMutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&lineMutex);
  size_t len = rec::encode(path, strlen(path), line, 3 * kTrackedPathBytes + 1);
  line[len++] = '\t';
  len += rec::encode(static_cast<const char*>(buf), valueBytes, line + len, 3 * kValueBytes + 1);
  line[len++] = '\n';
  appendRecord(rec::kAttributes, line, len);
  pthread_mutex_unlock(&lineMutex);
  errno = savedErrno;
  return true;
}

}  // namespace shim
