/*
 * Exports pipe() and pipe2() so that a test can make one pipe creation fail with an error of its
 * choice, while other calls go on to the next definition the dynamic linker finds.
 */
#include "tests/sensors/failing_pipe.h"

#include <dlfcn.h>
#include <errno.h>

#include <atomic>

namespace {

std::atomic<int> g_armedError{0};

}  // namespace

namespace sensors_test {

void failNextPipe(int error) { g_armedError = error; }

}  // namespace sensors_test

extern "C" __attribute__((visibility("default"))) int pipe(int fds[2]) {
  // Reading and clearing in one step lets an armed error fail a single call, even when threads
  // race.
  const int error = g_armedError.exchange(0);
  if (error != 0) {
    errno = error;
    return -1;
  }
  using PipeFn = int (*)(int*);
  static const PipeFn next = reinterpret_cast<PipeFn>(dlsym(RTLD_NEXT, "pipe"));
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  return next(fds);
}

extern "C" __attribute__((visibility("default"))) int pipe2(int fds[2], int flags) {
  const int error = g_armedError.exchange(0);
  if (error != 0) {
    errno = error;
    return -1;
  }
  using Pipe2Fn = int (*)(int*, int);
  static const Pipe2Fn next = reinterpret_cast<Pipe2Fn>(dlsym(RTLD_NEXT, "pipe2"));
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  return next(fds, flags);
}
