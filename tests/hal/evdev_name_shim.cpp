// For the board's kestrel-hal under qemu only (hal_board_binary_test): the
// sensors module finds its input device by asking each /dev/input node for
// its name (EVIOCGNAME), which only the kernel's evdev answers, and an ARM
// program under qemu cannot use the simulated board's umockdev. Preloaded
// into that program, this answers the question for the one node the test
// lays out, a FIFO at <prefix>/dev/input/event0 that it writes input events
// into; every other call goes to the C library.
#include <dlfcn.h>
#include <linux/input.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr char kNode[] = "/dev/input/event0";
constexpr char kName[] = "KESTRELSensor";

bool isTheNode(int fd) {
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return false;
  path[n] = '\0';
  const size_t length = strlen(kNode);
  return static_cast<size_t>(n) >= length && strcmp(path + n - length, kNode) == 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (_IOC_TYPE(request) == 'E' && _IOC_NR(request) == _IOC_NR(EVIOCGNAME(0)) &&
      _IOC_DIR(request) == _IOC_READ && isTheNode(fd)) {
    const size_t room = _IOC_SIZE(request);
    const size_t n = room < sizeof kName ? room : sizeof kName;
    memcpy(argument, kName, n);
    return static_cast<int>(n);
  }
  using Ioctl = int (*)(int, unsigned long, ...);
  static const Ioctl real = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
  return real(fd, request, argument);
}
