// What a program that no preload reaches finds on the machine: what the
// kernel's namespaces give it. Built twice: linked statically
// (static_probe), and as any program (view_probe, run with the preload
// taken out of its environment).
//
//   static_probe, view_probe   print the kernel command line, /sys/class and
//                              /dev (the names, sorted), and the answer to
//                              I2C_FUNCS on /dev/i2c-1
#include <dirent.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void printNames(const char* dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir)) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
  } else {
    names.push_back(std::string("(") + strerror(errno) + ")");
  }
  std::sort(names.begin(), names.end());
  printf("%s:", dir);
  for (const std::string& n : names) printf(" %s", n.c_str());
  printf("\n");
}

}  // namespace

int main() {
  char cmdline[512] = "";
  if (FILE* f = fopen("/proc/cmdline", "r")) {
    if (fgets(cmdline, sizeof cmdline, f) == nullptr) cmdline[0] = '\0';
    fclose(f);
  }
  cmdline[strcspn(cmdline, "\n")] = '\0';
  printf("cmdline: %s\n", cmdline);
  printNames("/sys/class");
  printNames("/dev");
  const int fd = open("/dev/i2c-1", O_RDWR);
  unsigned long funcs = 0;
  printf("/dev/i2c-1: %s\n", fd < 0 ? strerror(errno)
                                    : ioctl(fd, I2C_FUNCS, &funcs) != 0 ? strerror(errno) : "an adapter");
  if (fd >= 0) close(fd);
  return 0;
}
