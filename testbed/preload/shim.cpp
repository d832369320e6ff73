// The board's kernel beyond what umockdev covers, preloaded into every
// process on the simulated board (after it, umockdev's own preload):
//
// - paths under /system are served from the bench's system/ directory;
// - the init_module and delete_module system calls (made through
//   syscall(2)) are answered from a small model of the kernel's module
//   list, recorded in the bench, and refused where the bench says so;
//   loading "pwm-ctrl" creates the PWM controller's sysfs attributes and
//   unloading it removes them;
// - each write(2) to a file under /sys opened for writing replaces the
//   file's contents, as a sysfs store replaces an attribute's value, and is
//   recorded;
// - reads and polls of evdev nodes answer as evdev does: whole events only,
//   and ENODEV / POLLERR|POLLHUP once the device has been removed.
//
// The bench directory is umockdev's, found through its UMOCKDEV_DIR
// variable at each call (a test creates its bench after start-up). Without
// a bench every call goes straight through. The state lives in files (see
// records.h) because the calls come from many processes.
//
// Written without the C++ library and without sanitizers: it is preloaded
// into programs of every kind, /bin/sh included.
#undef _FORTIFY_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "testbed/records.h"

namespace rec = testbed::records;

namespace {

// Every function the shim wraps, looked up once when the shim is loaded.
// Looking one up on its first call instead would take the dynamic linker's
// lock wherever that call happens, and a call made inside the linker (a
// sanitizer's symbolizer stats files during dlopen) could then wait on a
// thread that waits on the linker: a deadlock.
struct RealFunction {
  const char* name;
  void* fn;
};
RealFunction gReal[] = {
    {"open", nullptr},      {"open64", nullptr},    {"openat", nullptr},
    {"openat64", nullptr},  {"fopen", nullptr},     {"fopen64", nullptr},
    {"stat", nullptr},      {"lstat", nullptr},     {"stat64", nullptr},
    {"lstat64", nullptr},   {"fstatat", nullptr},   {"fstatat64", nullptr},
    {"access", nullptr},    {"faccessat", nullptr}, {"statx", nullptr},
    {"getxattr", nullptr},  {"lgetxattr", nullptr}, {"listxattr", nullptr},
    {"llistxattr", nullptr}, {"opendir", nullptr},  {"readlink", nullptr},
    {"write", nullptr},     {"close", nullptr},     {"dup", nullptr},
    {"dup2", nullptr},      {"dup3", nullptr},      {"fcntl", nullptr},
    {"fcntl64", nullptr},   {"syscall", nullptr},   {"read", nullptr},
    {"poll", nullptr},      {"ppoll", nullptr},     {"__read_chk", nullptr},
    {"__poll_chk", nullptr}, {"__ppoll_chk", nullptr},
};

// Runs before any constructor of the program or of libraries loaded after
// the shim, and before any thread exists.
__attribute__((constructor(101))) void resolveRealFunctions() {
  for (RealFunction& r : gReal) r.fn = dlsym(RTLD_NEXT, r.name);
}

// The next definition of `name` after the shim's own. A call that comes
// before the shim's constructor (from another preloaded library's) looks it
// up on the spot.
template <typename F>
F next(const char* name) {
  for (const RealFunction& r : gReal) {
    if (r.fn != nullptr && strcmp(r.name, name) == 0) return reinterpret_cast<F>(r.fn);
  }
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using CloseFn = int (*)(int);
using SyscallFn = long (*)(long, ...);
using ReadFn = ssize_t (*)(int, void*, size_t);
using PollFn = int (*)(pollfd*, nfds_t, int);
using PpollFn = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);

OpenFn realOpen() {
  static OpenFn fn = next<OpenFn>("open");
  return fn;
}

const char* benchRoot() {
  const char* root = getenv("UMOCKDEV_DIR");
  return (root != nullptr && root[0] != '\0') ? root : nullptr;
}

bool startsWithDir(const char* path, const char* dir) {
  const size_t n = strlen(dir);
  return path != nullptr && strncmp(path, dir, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

// Joins the bench root and `rel` into `out` (PATH_MAX bytes). False when
// there is no bench or the result would not fit.
bool benchPath(const char* rel, char* out) {
  const char* root = benchRoot();
  if (root == nullptr) return false;
  const int n = snprintf(out, PATH_MAX, "%s%s", root, rel);
  return n > 0 && n < PATH_MAX;
}

// The path a /system path is served from, or `path` itself.
const char* redirect(const char* path, char* buffer) {
  if (!startsWithDir(path, "/system")) return path;
  return benchPath(path, buffer) ? buffer : path;
}

// ---------------------------------------------------------------------------
// Attribute writes
// ---------------------------------------------------------------------------

constexpr int kMaxTrackedFd = 4096;
constexpr size_t kTrackedPathBytes = 512;

struct Tracked {
  dev_t dev;
  ino_t ino;
  char path[kTrackedPathBytes];
};

std::atomic<bool> gTracked[kMaxTrackedFd];
Tracked gTrackedInfo[kMaxTrackedFd];
pthread_mutex_t gTrackMutex = PTHREAD_MUTEX_INITIALIZER;

bool writable(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

// Called after every open: remembers `fd` as a sysfs attribute when it is
// one opened for writing, and forgets any earlier use of the number.
void track(int fd, const char* path, bool forWriting) {
  if (fd < 0 || fd >= kMaxTrackedFd) return;
  const bool attribute = forWriting && startsWithDir(path, "/sys") && benchRoot() != nullptr &&
                         strlen(path) < kTrackedPathBytes;
  if (!attribute) {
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

// After a dup: `to` is the attribute `from` is, or nothing tracked.
void trackCopy(int from, int to) {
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

// Appends `line` to the record file `rel` under an exclusive lock.
void appendRecord(const char* rel, const char* line, size_t n) {
  char path[PATH_MAX];
  if (!benchPath(rel, path)) return;
  const int fd = realOpen()(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  flock(fd, LOCK_EX);
  static WriteFn realWrite = next<WriteFn>("write");
  size_t done = 0;
  while (done < n) {
    const ssize_t w = realWrite(fd, line + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  flock(fd, LOCK_UN);
  close(fd);
}

// Performs a write to a tracked attribute. True when `fd` still is the
// attribute it was opened as (the result is then in `result`).
bool attributeWrite(int fd, const void* buf, size_t n, ssize_t* result) {
  char path[kTrackedPathBytes];
  pthread_mutex_lock(&gTrackMutex);
  struct stat st;
  const bool same = gTracked[fd].load() && fstat(fd, &st) == 0 &&
                    st.st_dev == gTrackedInfo[fd].dev && st.st_ino == gTrackedInfo[fd].ino;
  if (same) memcpy(path, gTrackedInfo[fd].path, kTrackedPathBytes);
  pthread_mutex_unlock(&gTrackMutex);
  if (!same) return false;

  if (ftruncate(fd, 0) != 0) return false;
  *result = pwrite(fd, buf, n, 0);
  if (*result < 0) return true;
  const int savedErrno = errno;
  // Attribute values are short; a longer write is recorded cut.
  constexpr size_t kValueBytes = 4096;
  const size_t valueBytes = static_cast<size_t>(*result) < kValueBytes ? *result : kValueBytes;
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

// ---------------------------------------------------------------------------
// Input devices
// ---------------------------------------------------------------------------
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

char* readRecord(const char* rel);

constexpr unsigned kInputMajor = 13;
constexpr size_t kEventBytes = sizeof(input_event);

// The node of each descriptor open on an evdev node, as its dev_t + 1;
// 0 for every other descriptor.
std::atomic<unsigned long long> gInputNode[kMaxTrackedFd];
// The start of a record a read got in part, per descriptor.
unsigned char gInputCarry[kMaxTrackedFd][kEventBytes];
size_t gInputCarried[kMaxTrackedFd];
pthread_mutex_t gInputMutex = PTHREAD_MUTEX_INITIALIZER;

bool isInput(int fd) {
  return fd >= 0 && fd < kMaxTrackedFd && gInputNode[fd].load(std::memory_order_acquire) != 0;
}

void setInputNode(int fd, unsigned long long node) {
  if (fd < 0 || fd >= kMaxTrackedFd) return;
  if (node == 0 && gInputNode[fd].load(std::memory_order_acquire) == 0) return;
  pthread_mutex_lock(&gInputMutex);
  gInputCarried[fd] = 0;
  gInputNode[fd].store(node, std::memory_order_release);
  pthread_mutex_unlock(&gInputMutex);
}

// Called after every open: remembers `fd` when `path` is an evdev node of
// the bench, and forgets any earlier use of the number.
void trackInput(int fd, const char* path) {
  if (fd < 0 || fd >= kMaxTrackedFd) return;
  unsigned long long node = 0;
  if (startsWithDir(path, "/dev") && benchRoot() != nullptr) {
    // umockdev's stat: the node as the bench describes it.
    static auto realStat = next<int (*)(const char*, struct stat*)>("stat");
    struct stat st;
    if (realStat(path, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == kInputMajor) {
      node = static_cast<unsigned long long>(st.st_rdev) + 1;
    }
  }
  setInputNode(fd, node);
}

// After a dup: `to` is the device `from` is, or none.
void copyInput(int from, int to) {
  if (to < 0 || to >= kMaxTrackedFd || from == to) return;
  setInputNode(to, isInput(from) ? gInputNode[from].load() : 0);
}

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

// Sets what poll reports for removed devices; returns the new count of
// ready entries (`ready` when nothing changed).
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

// ---------------------------------------------------------------------------
// Kernel modules
// ---------------------------------------------------------------------------

constexpr size_t kModuleNameBytes = 56;  // the kernel's MODULE_NAME_LEN

// Reads the whole file `rel` of the bench into a malloc'ed, terminated
// buffer; nullptr when it is missing.
char* readRecord(const char* rel) {
  char path[PATH_MAX];
  if (!benchPath(rel, path)) return nullptr;
  const int fd = realOpen()(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  char* data = nullptr;
  if (fstat(fd, &st) == 0) {
    const size_t size = static_cast<size_t>(st.st_size);
    data = static_cast<char*>(malloc(size + 1));
    size_t got = 0;
    while (data != nullptr && got < size) {
      const ssize_t r = pread(fd, data + got, size - got, static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (data != nullptr) data[got] = '\0';
  }
  close(fd);
  return data;
}

// Field `index` (0-based) of the tab-separated `line` (ending at '\n' or
// NUL) copied into `out`; false when the line has fewer fields.
bool field(const char* line, int index, char* out, size_t cap) {
  const char* p = line;
  for (int i = 0; i < index; ++i) {
    while (*p != '\t' && *p != '\n' && *p != '\0') ++p;
    if (*p != '\t') return false;
    ++p;
  }
  size_t n = 0;
  while (p[n] != '\t' && p[n] != '\n' && p[n] != '\0') ++n;
  if (n >= cap) return false;
  memcpy(out, p, n);
  out[n] = '\0';
  return true;
}

// Whether the module (encoded name) is loaded, by replaying the log.
bool moduleLoaded(const char* encodedName) {
  char* log = readRecord(rec::kModules);
  if (log == nullptr) return false;
  bool loaded = false;
  char op[16], name[3 * kModuleNameBytes + 1], result[32];
  for (char* line = log; *line != '\0';) {
    if (field(line, 0, op, sizeof op) && field(line, 1, name, sizeof name) &&
        strcmp(name, encodedName) == 0) {
      if (strcmp(op, "present") == 0) {
        loaded = true;
      } else if (strcmp(op, "load") == 0 && field(line, 4, result, sizeof result) &&
                 strcmp(result, "0") == 0) {
        loaded = true;
      } else if (strcmp(op, "unload") == 0 && field(line, 3, result, sizeof result) &&
                 strcmp(result, "0") == 0) {
        loaded = false;
      }
    }
    char* end = strchr(line, '\n');
    if (end == nullptr) break;
    line = end + 1;
  }
  free(log);
  return loaded;
}

// The errno the bench asks `op` on the module to fail with, or 0.
int refusal(const char* op, const char* encodedName) {
  char* list = readRecord(rec::kRefusals);
  if (list == nullptr) return 0;
  int error = 0;
  char f0[16], f1[3 * kModuleNameBytes + 1], f2[32];
  for (char* line = list; *line != '\0';) {
    if (field(line, 0, f0, sizeof f0) && field(line, 1, f1, sizeof f1) &&
        field(line, 2, f2, sizeof f2) && strcmp(f0, op) == 0 && strcmp(f1, encodedName) == 0) {
      error = atoi(f2);
    }
    char* end = strchr(line, '\n');
    if (end == nullptr) break;
    line = end + 1;
  }
  free(list);
  return error;
}

void setPwmController(bool present) {
  char dir[PATH_MAX];
  if (!benchPath(rec::kPwmDir, dir)) return;
  char file[PATH_MAX + 16];
  if (present) {
    mkdir(dir, 0755);
    for (const char* attribute : rec::kPwmAttributes) {
      snprintf(file, sizeof file, "%s/%s", dir, attribute);
      const int fd = realOpen()(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      ssize_t ignored = pwrite(fd, rec::kPwmInitialValue, strlen(rec::kPwmInitialValue), 0);
      (void)ignored;
      close(fd);
    }
  } else {
    for (const char* attribute : rec::kPwmAttributes) {
      snprintf(file, sizeof file, "%s/%s", dir, attribute);
      unlink(file);
    }
    rmdir(dir);
  }
}

// Serialises the module calls of this process; the record file's lock
// serialises them between processes.
pthread_mutex_t gModuleMutex = PTHREAD_MUTEX_INITIALIZER;

// Holds the module log's lock for one call.
struct ModuleLock {
  int fd = -1;
  ModuleLock() {
    pthread_mutex_lock(&gModuleMutex);
    char path[PATH_MAX];
    if (benchPath(rec::kModules, path)) {
      fd = realOpen()(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) flock(fd, LOCK_EX);
    }
  }
  ~ModuleLock() {
    if (fd >= 0) close(fd);
    pthread_mutex_unlock(&gModuleMutex);
  }
  void append(const char* line) {
    static WriteFn realWrite = next<WriteFn>("write");
    if (fd >= 0) {
      ssize_t ignored = realWrite(fd, line, strlen(line));
      (void)ignored;
    }
  }
};

long initModule(const void* image, unsigned long length, const char* params) {
  // The module's name, as the kernel finds it in the image's modinfo.
  char name[kModuleNameBytes] = "";
  const size_t tagBytes = strlen(rec::kNameTag);
  if (image != nullptr) {
    const char* tag =
        static_cast<const char*>(memmem(image, length, rec::kNameTag, tagBytes));
    if (tag != nullptr) {
      const char* end = static_cast<const char*>(image) + length;
      size_t n = 0;
      for (const char* p = tag + tagBytes; p < end && *p != '\0' && *p != '\n'; ++p) {
        if (n + 1 < sizeof name) name[n++] = *p;
      }
      name[n] = '\0';
    }
  }
  char encodedName[3 * kModuleNameBytes + 1];
  rec::encode(name, strlen(name), encodedName, sizeof encodedName);
  char encodedParams[1024] = "";
  if (params != nullptr) rec::encode(params, strlen(params), encodedParams, sizeof encodedParams);

  ModuleLock lock;
  int error = 0;
  if (image == nullptr || params == nullptr) {
    error = EFAULT;
  } else if (name[0] == '\0') {
    error = ENOEXEC;
  } else if ((error = refusal("load", encodedName)) != 0) {
  } else if (moduleLoaded(encodedName)) {
    error = EEXIST;
  }
  char line[2048];
  snprintf(line, sizeof line, "load\t%s\t%s\t%lu\t%d\t%d\n", encodedName, encodedParams, length,
           error == 0 ? 0 : -1, error);
  lock.append(line);
  if (error == 0 && strcmp(name, rec::kPwmModule) == 0) setPwmController(true);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

long deleteModule(const char* name, unsigned flags) {
  char encodedName[3 * kModuleNameBytes + 1] = "";
  if (name != nullptr) rec::encode(name, strnlen(name, kModuleNameBytes), encodedName, sizeof encodedName);
  ModuleLock lock;
  int error = 0;
  if (name == nullptr) {
    error = EFAULT;
  } else if ((error = refusal("unload", encodedName)) != 0) {
  } else if (!moduleLoaded(encodedName)) {
    error = ENOENT;
  }
  char line[512];
  snprintf(line, sizeof line, "unload\t%s\t%u\t%d\t%d\n", encodedName, flags, error == 0 ? 0 : -1,
           error);
  lock.append(line);
  if (error == 0 && strcmp(name, rec::kPwmModule) == 0) setPwmController(false);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

mode_t takeMode(int flags, va_list ap) {
  if ((flags & O_CREAT) != 0 || (flags & __O_TMPFILE) == __O_TMPFILE) return va_arg(ap, mode_t);
  return 0;
}

bool fopenWrites(const char* mode) {
  return mode != nullptr && (strchr(mode, 'w') != nullptr || strchr(mode, 'a') != nullptr ||
                             strchr(mode, '+') != nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Interposed calls
// ---------------------------------------------------------------------------

extern "C" {

// Tells the Board that the shim is loaded.
__attribute__((visibility("default"))) int kestrel_testbed_shim_present = 1;

#define SHIM_EXPORT __attribute__((visibility("default")))

SHIM_EXPORT int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = takeMode(flags, ap);
  va_end(ap);
  char buffer[PATH_MAX];
  const int fd = realOpen()(redirect(path, buffer), flags, mode);
  track(fd, path, writable(flags));
  trackInput(fd, path);
  return fd;
}

SHIM_EXPORT int open64(const char* path, int flags, ...) {
  static OpenFn real = next<OpenFn>("open64");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = takeMode(flags, ap);
  va_end(ap);
  char buffer[PATH_MAX];
  const int fd = real(redirect(path, buffer), flags, mode);
  track(fd, path, writable(flags));
  trackInput(fd, path);
  return fd;
}

SHIM_EXPORT int __open_2(const char* path, int flags) { return open(path, flags); }
SHIM_EXPORT int __open64_2(const char* path, int flags) { return open64(path, flags); }

SHIM_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  static OpenAtFn real = next<OpenAtFn>("openat");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = takeMode(flags, ap);
  va_end(ap);
  char buffer[PATH_MAX];
  const int fd = real(dirfd, redirect(path, buffer), flags, mode);
  track(fd, path, writable(flags));
  trackInput(fd, path);
  return fd;
}

SHIM_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  static OpenAtFn real = next<OpenAtFn>("openat64");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = takeMode(flags, ap);
  va_end(ap);
  char buffer[PATH_MAX];
  const int fd = real(dirfd, redirect(path, buffer), flags, mode);
  track(fd, path, writable(flags));
  trackInput(fd, path);
  return fd;
}

SHIM_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
  return openat(dirfd, path, flags);
}
SHIM_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
  return openat64(dirfd, path, flags);
}

SHIM_EXPORT FILE* fopen(const char* path, const char* mode) {
  static auto real = next<FILE* (*)(const char*, const char*)>("fopen");
  char buffer[PATH_MAX];
  FILE* f = real(redirect(path, buffer), mode);
  if (f != nullptr) track(fileno(f), path, fopenWrites(mode));
  if (f != nullptr) trackInput(fileno(f), path);
  return f;
}

SHIM_EXPORT FILE* fopen64(const char* path, const char* mode) {
  static auto real = next<FILE* (*)(const char*, const char*)>("fopen64");
  char buffer[PATH_MAX];
  FILE* f = real(redirect(path, buffer), mode);
  if (f != nullptr) track(fileno(f), path, fopenWrites(mode));
  if (f != nullptr) trackInput(fileno(f), path);
  return f;
}

#define SHIM_PATH_CALL(ret, fn, params, args, pathArg)            \
  SHIM_EXPORT ret fn params {                                     \
    static auto real = next<ret(*) params>(#fn);                  \
    char buffer[PATH_MAX];                                        \
    pathArg = redirect(pathArg, buffer);                          \
    return real args;                                             \
  }

SHIM_PATH_CALL(int, stat, (const char* path, struct stat* st), (path, st), path)
SHIM_PATH_CALL(int, lstat, (const char* path, struct stat* st), (path, st), path)
SHIM_PATH_CALL(int, stat64, (const char* path, struct stat64* st), (path, st), path)
SHIM_PATH_CALL(int, lstat64, (const char* path, struct stat64* st), (path, st), path)
SHIM_PATH_CALL(int, fstatat, (int dirfd, const char* path, struct stat* st, int flags),
               (dirfd, path, st, flags), path)
SHIM_PATH_CALL(int, fstatat64, (int dirfd, const char* path, struct stat64* st, int flags),
               (dirfd, path, st, flags), path)
SHIM_PATH_CALL(int, access, (const char* path, int mode), (path, mode), path)
SHIM_PATH_CALL(int, faccessat, (int dirfd, const char* path, int mode, int flags),
               (dirfd, path, mode, flags), path)
SHIM_PATH_CALL(int, statx,
               (int dirfd, const char* path, int flags, unsigned mask, struct statx* st),
               (dirfd, path, flags, mask, st), path)
SHIM_PATH_CALL(ssize_t, getxattr,
               (const char* path, const char* name, void* value, size_t size),
               (path, name, value, size), path)
SHIM_PATH_CALL(ssize_t, lgetxattr,
               (const char* path, const char* name, void* value, size_t size),
               (path, name, value, size), path)
SHIM_PATH_CALL(ssize_t, listxattr, (const char* path, char* list, size_t size),
               (path, list, size), path)
SHIM_PATH_CALL(ssize_t, llistxattr, (const char* path, char* list, size_t size),
               (path, list, size), path)
SHIM_PATH_CALL(DIR*, opendir, (const char* path), (path), path)
SHIM_PATH_CALL(ssize_t, readlink, (const char* path, char* out, size_t size), (path, out, size),
               path)

SHIM_EXPORT ssize_t write(int fd, const void* buf, size_t n) {
  static WriteFn real = next<WriteFn>("write");
  if (fd >= 0 && fd < kMaxTrackedFd && gTracked[fd].load(std::memory_order_acquire)) {
    ssize_t result = 0;
    if (attributeWrite(fd, buf, n, &result)) return result;
  }
  return real(fd, buf, n);
}

SHIM_EXPORT int close(int fd) {
  static CloseFn real = next<CloseFn>("close");
  if (fd >= 0 && fd < kMaxTrackedFd && gTracked[fd].load(std::memory_order_acquire)) {
    gTracked[fd].store(false, std::memory_order_release);
  }
  setInputNode(fd, 0);
  return real(fd);
}

SHIM_EXPORT int dup(int fd) {
  static auto real = next<int (*)(int)>("dup");
  const int copy = real(fd);
  trackCopy(fd, copy);
  copyInput(fd, copy);
  return copy;
}

SHIM_EXPORT int dup2(int fd, int to) {
  static auto real = next<int (*)(int, int)>("dup2");
  const int copy = real(fd, to);
  trackCopy(fd, copy);
  copyInput(fd, copy);
  return copy;
}

SHIM_EXPORT int dup3(int fd, int to, int flags) {
  static auto real = next<int (*)(int, int, int)>("dup3");
  const int copy = real(fd, to, flags);
  trackCopy(fd, copy);
  copyInput(fd, copy);
  return copy;
}

// fcntl's third argument is an int or a pointer; both travel as a word.
#define SHIM_FCNTL(fn)                                           \
  SHIM_EXPORT int fn(int fd, int cmd, ...) {                     \
    static auto real = next<int (*)(int, int, ...)>(#fn);       \
    va_list ap;                                                  \
    va_start(ap, cmd);                                           \
    void* arg = va_arg(ap, void*);                               \
    va_end(ap);                                                  \
    const int rc = real(fd, cmd, arg);                           \
    if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) {              \
      trackCopy(fd, rc);                                         \
      copyInput(fd, rc);                                         \
    }                                                            \
    return rc;                                                   \
  }
SHIM_FCNTL(fcntl)
SHIM_FCNTL(fcntl64)

SHIM_EXPORT ssize_t read(int fd, void* buf, size_t n) {
  static ReadFn real = next<ReadFn>("read");
  if (isInput(fd)) return inputRead(fd, buf, n, real);
  return real(fd, buf, n);
}

// The fortified forms, which programs built with _FORTIFY_SOURCE call.
SHIM_EXPORT ssize_t __read_chk(int fd, void* buf, size_t n, size_t size) {
  static auto real = next<ssize_t (*)(int, void*, size_t, size_t)>("__read_chk");
  if (isInput(fd) && n <= size) return read(fd, buf, n);
  return real(fd, buf, n, size);
}

SHIM_EXPORT int poll(pollfd* fds, nfds_t n, int timeout) {
  static PollFn real = next<PollFn>("poll");
  if (!anyInput(fds, n)) return real(fds, n, timeout);
  const int ready = real(fds, n, timeout);
  return ready < 0 ? ready : inputPollResult(fds, n, ready);
}

SHIM_EXPORT int ppoll(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask) {
  static PpollFn real = next<PpollFn>("ppoll");
  if (!anyInput(fds, n)) return real(fds, n, timeout, mask);
  const int ready = real(fds, n, timeout, mask);
  return ready < 0 ? ready : inputPollResult(fds, n, ready);
}

SHIM_EXPORT int __poll_chk(pollfd* fds, nfds_t n, int timeout, size_t size) {
  static auto real = next<int (*)(pollfd*, nfds_t, int, size_t)>("__poll_chk");
  if (anyInput(fds, n) && n <= size / sizeof(pollfd)) return poll(fds, n, timeout);
  return real(fds, n, timeout, size);
}

SHIM_EXPORT int __ppoll_chk(pollfd* fds, nfds_t n, const timespec* timeout,
                            const sigset_t* mask, size_t size) {
  static auto real =
      next<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*, size_t)>("__ppoll_chk");
  if (anyInput(fds, n) && n <= size / sizeof(pollfd)) return ppoll(fds, n, timeout, mask);
  return real(fds, n, timeout, mask, size);
}

SHIM_EXPORT long syscall(long number, ...) {
  static SyscallFn real = next<SyscallFn>("syscall");
  va_list ap;
  va_start(ap, number);
  // syscall(2) takes up to six word-sized arguments; the callers of these
  // two numbers pass three and two.
  long a[6];
  for (long& v : a) v = va_arg(ap, long);
  va_end(ap);
  if (benchRoot() != nullptr) {
    if (number == SYS_init_module) {
      return initModule(reinterpret_cast<const void*>(a[0]), static_cast<unsigned long>(a[1]),
                        reinterpret_cast<const char*>(a[2]));
    }
    if (number == SYS_delete_module) {
      return deleteModule(reinterpret_cast<const char*>(a[0]), static_cast<unsigned>(a[1]));
    }
  }
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"
