// /system and the kernel modules:
// - paths under /system are served from the bench's system/ directory;
// - the init_module and delete_module system calls (made through
//   syscall(2)) are answered from a small model of the kernel's module
//   list, recorded in the bench (records::kModules), and refused where the
//   bench says so; loading "pwm-ctrl" creates the PWM controller's sysfs
//   attributes and unloading it removes them.
#undef _FORTIFY_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "testbed/preload/shim.h"
#include "testbed/records.h"

namespace rec = testbed::records;

namespace shim {

const char* redirect(const char* path, char* buffer) {
  if (!startsWithDir(path, "/system")) return path;
  return benchPath(path, buffer) ? buffer : path;
}

namespace {

constexpr size_t kModuleNameBytes = 56;  // the kernel's MODULE_NAME_LEN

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
    if (fd >= 0) {
      ssize_t ignored = realWrite()(fd, line, strlen(line));
      (void)ignored;
    }
  }
};

}  // namespace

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

}  // namespace shim
