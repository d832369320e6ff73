#include "testbed/sim/eeprom_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testbed/sim/inputs.h"

namespace kestrel_sim {

namespace {

// The directory `path` is in, for a message and for the temporary file.
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the run's temporary file beside `path`: its descriptor and name,
// or -1 with errno set.
int makeTemporary(const std::string& path, std::string* name) {
  std::string pattern = path + ".XXXXXX";
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) *name = pattern;
  return fd;
}

// Writes all of `bytes` to `fd`. Returns true, or false with errno set.
bool writeAll(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The pid the lock file's holder wrote into it, or "" when it cannot be read.
std::string holderOf(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return "";
  const long pid = strtol(text, nullptr, 10);
  return pid > 0 ? std::to_string(pid) : "";
}

}  // namespace

EepromFile::~EepromFile() { release(); }

bool EepromFile::open(const std::string& path, std::string* why) {
  path_ = path;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *why = "is a directory";
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      *why = "is not a regular file";
      return false;
    }
    if (st.st_size != 0 && st.st_size != static_cast<off_t>(kEepromFileBytes)) {
      *why = "is " + std::to_string(st.st_size) + " bytes, not the EEPROM's " +
             std::to_string(kEepromFileBytes) + " (32 KiB); an empty or missing file starts "
             "the chip erased";
      return false;
    }
    // The file a symbolic link names is the one kept.
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) != nullptr) path_ = real;
    mode_ = st.st_mode & 07777;
  } else if (errno == ENOENT) {
    const mode_t mask = umask(0);
    umask(mask);
    mode_ = 0666 & ~mask;
  } else {
    *why = strerror(errno);
    return false;
  }

  // The write-back's temporary file must be possible where FILE is.
  std::string temporary;
  const int fd = makeTemporary(path_, &temporary);
  if (fd < 0) {
    *why = "cannot be saved: no file can be made in " + directoryOf(path_) + ": " + strerror(errno);
    return false;
  }
  close(fd);
  unlink(temporary.c_str());

  if (!lock(why)) return false;
  // Read under the lock: a run that held it may have written it back since.
  std::string reason;
  if (access(path_.c_str(), F_OK) != 0 && errno == ENOENT) {
    image_.clear();  // a chip not yet written
  } else if (!readInputFile(path_, &image_, &reason)) {
    *why = reason;
    release();
    return false;
  }
  if (!image_.empty() && image_.size() != kEepromFileBytes) {
    // Changed by someone else since it was looked at.
    *why = "is " + std::to_string(image_.size()) + " bytes, not the EEPROM's " +
           std::to_string(kEepromFileBytes) + " (32 KiB)";
    image_.clear();
    release();
    return false;
  }
  return true;
}

bool EepromFile::lock(std::string* why) {
  lockPath_ = path_ + ".lock";
  for (;;) {
    const int fd = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      *why = "cannot be locked: " + lockPath_ + ": " + strerror(errno);
      return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EWOULDBLOCK) {
        const std::string pid = holderOf(fd);
        *why = "is in use by another kestrel-sim run" + (pid.empty() ? "" : " (pid " + pid + ")") +
               ", which holds " + lockPath_;
      } else {
        *why = "cannot be locked: " + lockPath_ + ": " + strerror(error);
      }
      close(fd);
      return false;
    }
    // The run that held it may have removed the file between our open and
    // our lock: then the lock is on a file nobody else will find.
    struct stat held {}, named {};
    if (fstat(fd, &held) == 0 && stat(lockPath_.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      const std::string pid = std::to_string(getpid()) + "\n";
      if (ftruncate(fd, 0) == 0) {
        writeAll(fd, reinterpret_cast<const uint8_t*>(pid.data()), pid.size());
      }
      lockFd_ = fd;
      return true;
    }
    close(fd);
  }
}

void EepromFile::release() {
  if (lockFd_ < 0) return;
  // Removed while still held, so that a run waiting on this file finds it
  // gone and makes its own.
  unlink(lockPath_.c_str());
  close(lockFd_);
  lockFd_ = -1;
}

bool EepromFile::save(const testbed::Bytes& bytes, std::string* why) const {
  std::string temporary;
  const int fd = makeTemporary(path_, &temporary);
  if (fd < 0) {
    *why = "no file can be made in " + directoryOf(path_) + ": " + strerror(errno);
    return false;
  }
  const bool written = fchmod(fd, mode_) == 0 && writeAll(fd, bytes.data(), bytes.size()) &&
                       fsync(fd) == 0;
  const int error = errno;
  if (close(fd) != 0 || !written) {
    *why = temporary + ": " + strerror(written ? errno : error);
    unlink(temporary.c_str());
    return false;
  }
  if (rename(temporary.c_str(), path_.c_str()) != 0) {
    *why = strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace kestrel_sim
