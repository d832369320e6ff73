// What the tests that start kestrel-hal on the simulated board share.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>

#include <gtest/gtest.h>

namespace hal_test {

// Marks every descriptor of this process close-on-exec. The bench keeps the
// board end of each terminal open here; a child that inherited a copy would
// hold the terminal open after the board hangs up, and never see the
// hang-up a real receiver's unplugging gives.
inline void keepDescriptorsFromChildren() {
  DIR* dir = opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  while (dirent* entry = readdir(dir)) {
    const int fd = atoi(entry->d_name);
    if (fd > 2 && fd != dirfd(dir)) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  closedir(dir);
}

}  // namespace hal_test
