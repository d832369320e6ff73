// The interposed C library calls. Each hands the call to the parts of the
// shim it concerns (see shim.h) and otherwise goes straight through.
#undef _FORTIFY_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "testbed/preload/shim.h"

using namespace shim;

namespace {

bool writable(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

// The mode argument exists only when the flags can create a file. For other flags reading it would
// fetch an argument the program never passed, so 0 is used, which the open call then ignores.
mode_t takeMode(int flags, va_list ap) {
  if ((flags & O_CREAT) != 0 || (flags & __O_TMPFILE) == __O_TMPFILE) return va_arg(ap, mode_t);
  return 0;
}

bool fopenWrites(const char* mode) {
  return mode != nullptr && (strchr(mode, 'w') != nullptr || strchr(mode, 'a') != nullptr ||
                             strchr(mode, '+') != nullptr);
}

// After every open: what each part remembers of the descriptor. Returns
// the descriptor to give the program.
int opened(int fd, const char* path, int flags) {
  attributeOpened(fd, path, writable(flags));
  // Skipped for a failed open: the stat inside benchDevice could replace the errno the program is
  // about to read.
  const dev_t node = fd >= 0 ? benchDevice(path) : 0;
  return inputOpened(i2cOpened(fd, node, flags), node, flags);
}

// After an fopen: the stream keeps its descriptor.
void streamOpened(int fd, const char* path, bool forWriting) {
  attributeOpened(fd, path, forWriting);
  inputStreamOpened(fd, benchDevice(path));
  i2cOpened(fd, 0, 0);
}

// After a dup of `from` to `to`.
void copied(int from, int to) {
  attributeCopied(from, to);
  inputCopied(from, to);
  i2cCopied(from, to);
}

// scandir(3) as the C library's, over the interposed opendir: the C
// library's own opens its directory without going through opendir, so
// neither umockdev's view of /dev, /sys and /proc nor /system would apply.
template <typename Dirent, typename ReadDir>
int scanDirectory(const char* path, Dirent*** list, int (*filter)(const Dirent*),
                  int (*compare)(const Dirent**, const Dirent**), ReadDir readEntry) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  Dirent** entries = nullptr;
  size_t count = 0, capacity = 0;
  int error = 0;
  const int savedErrno = errno;
  for (;;) {
    // readdir returns null at the end as well as on an error, and only errno tells them apart;
    // filter or malloc may have set it in the round before.
    errno = 0;
    const Dirent* entry = readEntry(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    if (filter != nullptr && filter(entry) == 0) continue;
    if (count == capacity) {
      capacity = capacity == 0 ? 16 : capacity * 2;
      // Kept apart from entries, since a failed realloc leaves the old array allocated and the
      // clean-up below still has to free it.
      void* grown = realloc(entries, capacity * sizeof(Dirent*));
      if (grown == nullptr) {
        error = ENOMEM;
        break;
      }
      entries = static_cast<Dirent**>(grown);
    }
    // The entry belongs to the directory stream and may be overwritten by the next read. d_reclen
    // is the length of this record with its name, so the copy can be smaller than sizeof(Dirent).
    Dirent* copy = static_cast<Dirent*>(malloc(entry->d_reclen));
    if (copy == nullptr) {
      error = ENOMEM;
      break;
    }
    memcpy(copy, entry, entry->d_reclen);
    entries[count++] = copy;
  }
  // closedir may change errno, which is why the error is held in a variable and put back only
  // after the clean-up.
  closedir(dir);
  if (error != 0) {
    for (size_t i = 0; i < count; ++i) free(entries[i]);
    free(entries);
    errno = error;
    return -1;
  }
  // qsort hands compare pointers to array elements, that is Dirent**, which is what the caller's
  // function takes. An empty result skips this and gives the caller a null list and 0.
  if (compare != nullptr && count > 1) {
    qsort(entries, count, sizeof(Dirent*),
          reinterpret_cast<int (*)(const void*, const void*)>(compare));
  }
  *list = entries;
  errno = savedErrno;
  return static_cast<int>(count);
}

// Whether a path lies where the bench answers instead of this machine.
bool benchServes(const char* path) {
  // Whole path components are compared: "/dev" and "/dev/i2c-1" match, "/devices" does not, and
  // neither does a null path. Without a bench directory nothing matches.
  if (benchRoot() == nullptr) return false;
  static const char* const kServed[] = {"/dev", "/sys", "/proc", "/system"};
  for (const char* dir : kServed) {
    if (startsWithDir(path, dir)) return true;
  }
  return false;
}

}  // namespace

extern "C" {

// Tells the Board that the shim is loaded.
__attribute__((visibility("default"))) int kestrel_testbed_shim_present = 1;

// Default visibility puts a wrapper in the dynamic symbol table, where a preloaded library's
// function is found before the C library's; a build that hides symbols would otherwise leave it
// out.
#define SHIM_EXPORT __attribute__((visibility("default")))

SHIM_EXPORT int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = takeMode(flags, ap);
  va_end(ap);
  char buffer[PATH_MAX];
  const int fd = realOpen()(redirect(path, buffer), flags, mode);
  // opened gets the path as the program wrote it, because the checks behind it look for /sys and
  // /dev at its start and a redirected path might not match.
  return opened(fd, path, flags);
}

SHIM_EXPORT int open64(const char* path, int flags, ...) {
  static OpenFn real = next<OpenFn>("open64");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = takeMode(flags, ap);
  va_end(ap);
  char buffer[PATH_MAX];
  const int fd = real(redirect(path, buffer), flags, mode);
  return opened(fd, path, flags);
}

// Fortified programs call these in place of open and open64 when they pass no mode; going through
// the wrappers above gives them the same redirection and bookkeeping.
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
  // dirfd plays no part in the bookkeeping: a relative path starts with neither /sys nor /dev, so
  // attributeOpened and benchDevice pass it over.
  return opened(fd, path, flags);
}

SHIM_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  static OpenAtFn real = next<OpenAtFn>("openat64");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = takeMode(flags, ap);
  va_end(ap);
  char buffer[PATH_MAX];
  const int fd = real(dirfd, redirect(path, buffer), flags, mode);
  return opened(fd, path, flags);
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
  // The C library's fopen opens the file without going through the open wrapper, so the descriptor
  // is reported here.
  if (f != nullptr) streamOpened(fileno(f), path, fopenWrites(mode));
  return f;
}

SHIM_EXPORT FILE* fopen64(const char* path, const char* mode) {
  static auto real = next<FILE* (*)(const char*, const char*)>("fopen64");
  char buffer[PATH_MAX];
  FILE* f = real(redirect(path, buffer), mode);
  if (f != nullptr) streamOpened(fileno(f), path, fopenWrites(mode));
  return f;
}

// Defines a wrapper that only rewrites its path. params serves both as the wrapper's parameter
// list and in the type of the real function; args is the parenthesised argument list. Since
// pathArg names the parameter that is overwritten, args passes on the redirected path:
// access(path, mode) becomes real(path, mode) with the new path.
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

SHIM_EXPORT int scandir(const char* path, struct dirent*** list,
                        int (*filter)(const struct dirent*),
                        int (*compare)(const struct dirent**, const struct dirent**)) {
  static auto real = next<int (*)(const char*, struct dirent***, int (*)(const struct dirent*),
                                  int (*)(const struct dirent**, const struct dirent**))>(
      "scandir");
  if (!benchServes(path)) return real(path, list, filter, compare);
  return scanDirectory(path, list, filter, compare, readdir);
}

SHIM_EXPORT int scandir64(const char* path, struct dirent64*** list,
                          int (*filter)(const struct dirent64*),
                          int (*compare)(const struct dirent64**, const struct dirent64**)) {
  static auto real =
      next<int (*)(const char*, struct dirent64***, int (*)(const struct dirent64*),
                   int (*)(const struct dirent64**, const struct dirent64**))>("scandir64");
  if (!benchServes(path)) return real(path, list, filter, compare);
  return scanDirectory(path, list, filter, compare, readdir64);
}

SHIM_EXPORT ssize_t write(int fd, const void* buf, size_t n) {
  static WriteFn real = next<WriteFn>("write");
  if (isAttribute(fd)) {
    ssize_t result = 0;
    // -1 is returned here as well, with errno from the failed write. When attributeWrite declines,
    // the plain write below handles the data.
    if (attributeWrite(fd, buf, n, &result)) return result;
  }
  return real(fd, buf, n);
}

SHIM_EXPORT int close(int fd) {
  static CloseFn real = next<CloseFn>("close");
  // Forgetting comes before the real close: once the number is free another thread may open a file
  // under it, and a later clean-up would wipe the new file's marks.
  attributeClosed(fd);
  inputClosed(fd);
  i2cClosed(fd);
  return real(fd);
}

SHIM_EXPORT int dup(int fd) {
  static auto real = next<int (*)(int)>("dup");
  const int copy = real(fd);
  copied(fd, copy);
  return copy;
}

SHIM_EXPORT int dup2(int fd, int to) {
  static auto real = next<int (*)(int, int)>("dup2");
  const int copy = real(fd, to);
  // dup2 closes what `to` referred to without calling the close wrapper, so copied must also
  // overwrite what was remembered of it. Passing copy rather than `to` means a failed call reports
  // -1 and leaves the attribute mark of `to` alone.
  copied(fd, copy);
  return copy;
}

SHIM_EXPORT int dup3(int fd, int to, int flags) {
  static auto real = next<int (*)(int, int, int)>("dup3");
  const int copy = real(fd, to, flags);
  copied(fd, copy);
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
      copied(fd, rc);                                            \
    }                                                            \
    return rc;                                                   \
  }
// Only for the two duplicating commands is the result treated as a new descriptor; for others it
// is something else, such as a flag word, and must not be taken for one.
SHIM_FCNTL(fcntl)
SHIM_FCNTL(fcntl64)

SHIM_EXPORT ssize_t read(int fd, void* buf, size_t n) {
  static ReadFn real = next<ReadFn>("read");
  // The real function is passed along so that inputRead can read the descriptor without coming
  // back through this wrapper.
  if (isInput(fd)) return inputRead(fd, buf, n, real);
  return real(fd, buf, n);
}

// The fortified forms, which programs built with _FORTIFY_SOURCE call.
SHIM_EXPORT ssize_t __read_chk(int fd, void* buf, size_t n, size_t size) {
  static auto real = next<ssize_t (*)(int, void*, size_t, size_t)>("__read_chk");
  // A request larger than the buffer goes to the C library's checked form, which aborts the
  // program as it would without the shim.
  if (isInput(fd) && n <= size) return read(fd, buf, n);
  return real(fd, buf, n, size);
}

SHIM_EXPORT int poll(pollfd* fds, nfds_t n, int timeout) {
  static PollFn real = next<PollFn>("poll");
  if (!anyInput(fds, n)) return real(fds, n, timeout);
  const int ready = real(fds, n, timeout);
  // An error is passed on with its errno; a timeout (0) goes through inputPollResult like any
  // other count, and the value it returns replaces the count.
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
  // size is the array's length in bytes: with 8-byte pollfd entries, 16 bytes hold two, so n = 3
  // goes to the checked form, which aborts.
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

// ioctl's third argument is an int or a pointer; both travel as a word.
SHIM_EXPORT int ioctl(int fd, unsigned long request, ...) {
  static auto real = next<int (*)(int, unsigned long, ...)>("ioctl");
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  // i2cRequestTarget chooses the descriptor that receives the request, which need not be the one
  // the program passed; request and argument go on unchanged.
  return real(i2cRequestTarget(fd), request, arg);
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
  // The C library declares no wrappers for the module calls, so programs reach them by number.
  // With a bench directory initModule and deleteModule answer them in place of the real call
  // below; without one they go through like any other number.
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
