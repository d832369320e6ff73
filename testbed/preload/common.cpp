// The real functions behind the interposed ones, the bench directory and
// its record files.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "testbed/preload/shim.h"

namespace shim {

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
    {"__poll_chk", nullptr}, {"__ppoll_chk", nullptr}, {"ioctl", nullptr},
    {"scandir", nullptr},   {"scandir64", nullptr},
};

// Runs before any constructor of the program or of libraries loaded after
// the shim, and before any thread exists.
__attribute__((constructor(101))) void resolveRealFunctions() {
  for (RealFunction& r : gReal) r.fn = dlsym(RTLD_NEXT, r.name);
}

}  // namespace

// A call that comes before the shim's constructor (from another preloaded
// library's) looks the function up on the spot.
void* nextFunction(const char* name) {
  for (const RealFunction& r : gReal) {
    if (r.fn != nullptr && strcmp(r.name, name) == 0) return r.fn;
  }
  return dlsym(RTLD_NEXT, name);
}

OpenFn realOpen() {
  static OpenFn fn = next<OpenFn>("open");
  return fn;
}

WriteFn realWrite() {
  static WriteFn fn = next<WriteFn>("write");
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

bool benchPath(const char* rel, char* out) {
  const char* root = benchRoot();
  if (root == nullptr) return false;
  const int n = snprintf(out, PATH_MAX, "%s%s", root, rel);
  return n > 0 && n < PATH_MAX;
}

dev_t benchDevice(const char* path) {
  if (!startsWithDir(path, "/dev") || benchRoot() == nullptr) return 0;
  // umockdev's stat: the node as the bench describes it.
  static auto realStat = next<int (*)(const char*, struct stat*)>("stat");
  struct stat st;
  if (realStat(path, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
  return st.st_rdev;
}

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

void appendRecord(const char* rel, const char* line, size_t n) {
  char path[PATH_MAX];
  if (!benchPath(rel, path)) return;
  const int fd = realOpen()(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  flock(fd, LOCK_EX);
  size_t done = 0;
  while (done < n) {
    const ssize_t w = realWrite()(fd, line + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  flock(fd, LOCK_UN);
  close(fd);
}

}  // namespace shim
