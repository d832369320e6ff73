#include "tools/nvstash/command_line.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/owned.h"
#include "common/unique_fd.h"
#include "tools/nvstash/eeprom.h"
#include "tools/nvstash/image.h"

namespace {

enum class Command { kDump, kErase, kStore, kPrintInode };

struct Action {
  const char* argument;
  Command command;
  bool prompt;
};

// The actions in the order they are matched; "-force" is the dump without
// the warning.
constexpr Action kActions[] = {
    {"-r", Command::kDump, true},
    {"-e", Command::kErase, true},
    {"-w", Command::kStore, true},
    {"-p", Command::kPrintInode, true},
    {"-force", Command::kDump, false},
};

// The argument that holds the device address, counted after the program name.
constexpr int kAddressArgument = 4;
// The device path buffer: 44 characters and the terminator.
constexpr size_t kDevicePathBytes = 45;
// The erase covers the whole address space, the inode included.
constexpr unsigned kEraseBytes = kEepromBytes;
// /proc/bus/i2c is printed in pieces of at most 99 characters.
constexpr int kBusLineBytes = 100;

constexpr char kVersionBanner[] = "nvstash v 0.4\n";

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

// A closed standard descriptor would be taken by the device node, and what
// the tool prints would then go to the EEPROM as raw writes. Each closed one
// is pointed at /dev/null. Returns false when that fails.
bool standardDescriptorsOpen() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is the one just found closed.
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd != fd) {
      if (null_fd >= 0) close(null_fd);
      return false;
    }
  }
  return true;
}

// Returns the action that `argument` names exactly, or nullptr.
const Action* findAction(const char* argument) {
  for (const Action& action : kActions) {
    if (strcmp(argument, action.argument) == 0) return &action;
  }
  return nullptr;
}

// Returns the argument after the first "-f", or nullptr when there is none.
const char* findDevicePath(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-f") == 0) return i + 1 < argc ? argv[i + 1] : nullptr;
  }
  return nullptr;
}

int usageError(const char* message) {
  fputs(message, stderr);
  print_usage();
  return 1;
}

int runCommand(Command command, int fd, long device_address) {
  switch (command) {
    case Command::kDump:
      return image_dump(fd, device_address);
    case Command::kErase:
      return image_erase(fd, device_address, kEraseBytes);
    case Command::kStore:
      return image_store(fd, device_address);
    case Command::kPrintInode:
      return inode_print(fd, device_address);
  }
  return 1;
}

}  // namespace

extern "C" void warn(void) {
  fputs("\n\n!!!!!!!!!!!!!!!!!!!!!WARNING!!!!!!!!!!!!!!!!!!!!!\n", stderr);
  fputs("This program is intended for use on eeproms\nusing external busses such as i2c-pport.\n",
        stderr);
  fputs("Do not use this on your SDRAM DIMM EEPROMS\nunless you REALLY REALLY know what you are\n"
        "doing!!! Doing so will render your SDRAM\nUSELESS and leave your system UNBOOTABLE!!!\n",
        stderr);
  fputs("To disable this warning use -force\n", stderr);
  fputs("\n\nPress  ENTER  to continue or hit Control-C NOW !!!!\n\n\n", stderr);
  fflush(stderr);
  // The answer comes from the user's terminal, not from standard input,
  // which may be the data to store. Without a terminal nobody can answer.
  kestrel::UniqueFd tty(open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!tty.valid()) return;
  // The whole line, so that none of it is left for a store reading the same
  // terminal.
  for (;;) {
    char c = 0;
    const ssize_t n = read(tty.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || c == '\n') return;
  }
}

void print_usage() {
  fputs("Syntax: nvstash [-r|-w|-e|-p]  -f /dev/i2c-X  ADDRESS \n\n", stderr);
  fputs("  ADDRESS is address of i2c device eg. 0x51\n", stderr);
  kestrel::Owned<FILE, FileCloser> buses(fopen("/proc/bus/i2c", "r"));
  if (!buses) return;
  fputs("  Installed I2C busses:\n", stderr);
  char piece[kBusLineBytes];
  while (fgets(piece, sizeof piece, buses.get()) != nullptr) fprintf(stderr, "    %s", piece);
}

int run_command_line(int argc, char** argv) {
  if (!standardDescriptorsOpen()) return 1;

  const Action* action = &kActions[0];  // no argument at all: "-r"
  if (argc > 1) {
    if (strcmp(argv[1], "-v") == 0) {
      fputs(kVersionBanner, stderr);
      return 0;
    }
    action = findAction(argv[1]);
    if (action == nullptr) return usageError("Error: No action specified !\n");
  }

  // Before any other check: the user answers the warning first.
  if (action->prompt) warn();

  if (argc <= kAddressArgument) return usageError("Error: No i2c address specified !\n");

  const char* path = findDevicePath(argc, argv);
  if (path == nullptr || path[0] == '\0') return usageError("Error: No device specified !\n");
  char device_path[kDevicePathBytes];
  if (strlen(path) >= sizeof device_path) {
    return usageError("Error: Device path too long (at most 44 characters) !\n");
  }
  strcpy(device_path, path);

  const long device_address = strtol(argv[kAddressArgument], nullptr, 16);
  if (device_address == 0) return usageError("Error: Bad device address !\n");

  kestrel::UniqueFd device(eeprom_open(device_path, device_address));
  if (device.get() == 0) {
    device.release();  // 0 means failure here: nothing was left open
    fputs("Error: Init failed !\n", stderr);
    return 1;
  }
  const int status = runCommand(action->command, device.get(), device_address);
  device.reset();
  return status == 0 ? 0 : 1;
}
