// i2c-nvstash's command line: any arguments, run as the program runs them,
// on an EEPROM in memory that holds a small image.
//
// Input: the arguments after the program's name, each ended by a NUL byte
// (the last one need not be). Standard input is empty.
//
// Checked: the exit status is 0 or 1; "-v" prints the banner alone; the
// warning comes first exactly for the actions that ask; a refused command
// line says why and shows the usage; the device opened is the one named
// after the first "-f", at the address of the fourth argument; only a dump
// or an inode print writes to standard output.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz/arguments.h"
#include "fuzz/check.h"
#include "fuzz/eeprom_stub.h"
#include "fuzz/streams.h"
#include "tools/nvstash/command_line.h"

namespace {

constexpr size_t kMaxArguments = 12;
constexpr char kWarningStart[] = "\n\n!!!!!!!!!!!!!!!!!!!!!WARNING";
constexpr char kImage[] = "hello";

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// A small image: five bytes, stored at the epoch.
void storeImage() {
  eeprom_stub::Device& d = eeprom_stub::device();
  memset(d.memory, 0, kEepromBlockBytes);
  const uint32_t length = sizeof kImage - 1;
  memcpy(d.memory + 4, &length, sizeof length);
  memcpy(d.memory + kEepromBlockBytes, kImage, length);
}

bool prompts(const std::vector<std::string>& args) {
  if (args.empty()) return true;  // no argument: a dump, with the warning
  for (const char* action : {"-r", "-e", "-w", "-p"}) {
    if (args[0] == action) return true;
  }
  return false;
}

bool knownAction(const std::vector<std::string>& args) {
  if (args.empty()) return true;
  for (const char* action : {"-r", "-e", "-w", "-p", "-force"}) {
    if (args[0] == action) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC0", 1);
  // The warning waits for an answer from the controlling terminal. A fuzzer
  // has nobody to answer it: give the terminal up, so that it returns. The
  // process stays in its process group, so Ctrl-C still reaches it.
  int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) {
    ioctl(tty, TIOCNOTTY);
    close(tty);
    tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
      close(tty);
      setsid();  // else a session of its own, which has no terminal
      tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    }
  }
  FUZZ_CHECK(tty < 0, "this process still has a controlling terminal");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = splitArguments(data, size, kMaxArguments);

  std::vector<char*> argv;
  std::string program = "i2c-nvstash";
  argv.push_back(program.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  eeprom_stub::reset();
  storeImage();
  Streams s("");
  const int status = run_command_line(static_cast<int>(args.size() + 1), argv.data());
  s.finish();
  const eeprom_stub::Device& d = eeprom_stub::device();

  FUZZ_CHECK(status == 0 || status == 1, "exit status %d", status);
  if (!args.empty() && args[0] == "-v") {
    FUZZ_CHECK(status == 0 && s.err() == "nvstash v 0.4\n" && s.out().empty() && !d.opened,
               "-v: status %d, '%s'", status, s.err().c_str());
    return 0;
  }
  FUZZ_CHECK(startsWith(s.err(), kWarningStart) == (knownAction(args) && prompts(args)),
             "the warning %s shown for '%s'", startsWith(s.err(), kWarningStart) ? "was" : "was not",
             args.empty() ? "" : args[0].c_str());
  if (!d.opened) {
    FUZZ_CHECK(status == 1 && s.err().find("Error: ") != std::string::npos &&
                   s.err().find("Syntax: nvstash") != std::string::npos,
               "refused without a reason or the usage: '%s'", s.err().c_str());
    FUZZ_CHECK(s.out().empty(), "a refused command line wrote to standard output");
    return 0;
  }

  // The device named after the first "-f", at the fourth argument's address.
  FUZZ_CHECK(knownAction(args) && args.size() >= 4, "opened the device with %zu arguments", args.size());
  std::string path;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-f") {
      path = args[i + 1];
      break;
    }
  }
  FUZZ_CHECK(d.open_path == path && !path.empty() && path.size() <= 44, "opened '%s', named '%s'",
             d.open_path.c_str(), path.c_str());
  const long address = strtol(args[3].c_str(), nullptr, 16);
  FUZZ_CHECK(d.open_address == address && address != 0, "opened at 0x%lx, named 0x%lx", d.open_address,
             address);
  const bool writes_out = args.empty() || args[0] == "-r" || args[0] == "-force" || args[0] == "-p";
  if (!writes_out) FUZZ_CHECK(s.out().empty(), "'%s' wrote to standard output", args[0].c_str());
  if (status == 0 && (args[0] == "-r" || args[0] == "-force")) {
    FUZZ_CHECK(s.out() == kImage, "the dump wrote '%s'", s.out().c_str());
  }
  return 0;
}
