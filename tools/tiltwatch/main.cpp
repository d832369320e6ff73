// tiltwatch: prints which way the board's display is turned, read from the
// I2C accelerometer at 0x1d, once or every 2 seconds.
//
//   tiltwatch i2cbus [loop]
//
// Exit status: 0 after a single reading, 1 without an argument or when the
// word cannot be written, -1 (255) when no known accelerometer answers.
// Loop mode runs until killed, or until its word cannot be written.

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>

#include <linux/i2c-dev.h>

#include "tools/tiltwatch/accel.h"
#include "tools/tiltwatch/command_line.h"
#include "tools/tiltwatch/smbus.h"
#include "common/unique_fd.h"

namespace {

constexpr time_t kLoopPeriodSeconds = 2;
constexpr int kStatusUsage = 1;
constexpr int kStatusWriteFailed = 1;
constexpr int kStatusNotFound = -1;
// Shown when the program was started without even its own name.
constexpr const char* kDefaultProgramName = "tiltwatch";

// Sleeps the whole period, resuming after signals that interrupt it.
void sleep_period() {
  timespec left{kLoopPeriodSeconds, 0};
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

// Prints the orientation word of one reading. Flushed at once so that a
// reader on a pipe (an init script) sees each word when it is taken.
// Returns false after saying why on standard error when the word could not
// be written (a full disk, a reader that went away).
bool print_reading(int fd, int identity) {
  if (printf("%s\n", accel_orientation(accel_read(fd, identity))) < 0 || fflush(stdout) != 0) {
    fprintf(stderr, "Error: Could not write the orientation: %s\n", strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "Usage : %s i2cbus [loop]\n",
            argc > 0 && argv[0] != nullptr ? argv[0] : kDefaultProgramName);
    return kStatusUsage;
  }
  const int bus = parse_bus(argv[1]);
  const bool loop = is_loop_mode(argc, argv);

  // A failed open is not final here: every request below then fails on the
  // invalid descriptor and the identity check reports the missing device.
  kestrel::UniqueFd fd(open_bus(bus));
  // A refused address or failed control write shows in the identity read.
  (void)ioctl(fd.get(), I2C_SLAVE, kAccelAddress);
  (void)write_register(fd.get(), kRegControl1, kControl1Value);
  (void)write_register(fd.get(), kRegControl2, kControl2Value);

  const int16_t identity = static_cast<int16_t>(read_register(fd.get(), kRegIdentity));
  if (!accel_known_type(identity)) {
    printf("Accelerometer not found %d\n", bus);
    return kStatusNotFound;
  }

  if (!print_reading(fd.get(), identity)) return kStatusWriteFailed;
  while (loop) {
    sleep_period();
    if (!print_reading(fd.get(), identity)) return kStatusWriteFailed;
  }
  return 0;
}
