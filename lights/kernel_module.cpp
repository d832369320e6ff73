#include "lights/kernel_module.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/owned.h"
#include "common/unique_fd.h"

namespace kestrel_lights {

namespace {

// The module takes no parameters.
constexpr char kNoParameters[] = "";

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

// Reads exactly `size` bytes into `buf`. Returns 0, -errno of a failed read,
// or -EIO when the file ends early.
int read_fully(int fd, unsigned char* buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, buf + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) return -EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// A failed system call's result as -errno, -EIO when it left errno unset.
int failure_code(int error) { return error > 0 ? -error : -EIO; }

}  // namespace

int load_kernel_module(const char* path) {
  kestrel::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -errno;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return -errno;
  if (st.st_size < 0 || static_cast<uintmax_t>(st.st_size) > SIZE_MAX) return -EFBIG;
  const size_t size = static_cast<size_t>(st.st_size);
  // One byte at least, so that an empty file still gets a real buffer and the
  // kernel, not malloc(0), decides about it.
  kestrel::Owned<unsigned char, FreeDeleter> image(
      static_cast<unsigned char*>(malloc(size > 0 ? size : 1)));
  if (!image) return -ENOMEM;
  int rc = read_fully(fd.get(), image.get(), size);
  if (rc != 0) return rc;
  fd.reset();
  errno = 0;
  long r = syscall(__NR_init_module, image.get(), static_cast<unsigned long>(size), kNoParameters);
  return r == 0 ? 0 : failure_code(errno);
}

int unload_kernel_module(const char* name) {
  errno = 0;
  long r = syscall(__NR_delete_module, name, static_cast<unsigned int>(O_NONBLOCK));
  return r == 0 ? 0 : failure_code(errno);
}

}  // namespace kestrel_lights
