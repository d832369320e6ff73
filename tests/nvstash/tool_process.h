// Runs i2c-nvstash as a child process with the standard streams a test
// chooses: text through a pipe, a descriptor (a file, a directory), a closed
// stream, or a pseudo-terminal that is also the controlling terminal.
//
// The child starts a session of its own, so it never inherits the terminal
// of whoever runs the tests: it has a controlling terminal only when the
// test gives it one. It inherits the environment (the simulated board's
// preload libraries), plus the variables the test adds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace nvstash_test {

enum class Stream {
  kPipe,      // text from the test (standard input) / collected (output)
  kClosed,    // the descriptor is closed when the program starts
  kTerminal,  // the pseudo-terminal (needs `terminal`)
  kFd,        // `stdinFd` / `stdoutFd`, e.g. an open file or /dev/full
};

struct ToolOptions {
  Stream in = Stream::kPipe;
  Stream out = Stream::kPipe;
  std::string stdinText;
  int stdinFd = -1;
  int stdoutFd = -1;
  // Give the program a pseudo-terminal as its controlling terminal.
  bool terminal = false;
  // What the user types on that terminal; it is queued before the program
  // starts. "\x04" at the start of a line is end of input.
  std::string typed;
  // Added to the inherited environment, "NAME=value".
  std::vector<std::string> env;
  std::chrono::milliseconds timeout{20000};
  // Called once all of `stdinText` is in the pipe, before it is closed: the
  // program is still waiting for the end of its input.
  std::function<void()> afterInput;
  // Called once all of `stdinText` is in the pipe and the pipe is closed,
  // with the program's process id: it is running and has the whole input
  // (signal it to interrupt it).
  std::function<void(pid_t)> afterInputClosed;
  // When set, standard output is a pipe of the smallest size and is not
  // read until it is full: then this is called, with the program held up
  // writing, and the output is read on.
  std::function<void()> whenOutputFull;
};

struct ToolResult {
  int status = -1;  // exit status, or -1 when the program did not exit
  int signal = 0;   // the signal that ended it, else 0
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs the program at `path` with `args` (argv[1] on). Returns how it ended.
ToolResult runTool(const std::string& path, const std::vector<std::string>& args,
                   const ToolOptions& options = {});

}  // namespace nvstash_test
