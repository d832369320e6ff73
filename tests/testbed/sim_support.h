// Running kestrel-sim as a user runs it, for its end-to-end tests: without
// the board's preloads in its environment, on a pipe or on a terminal.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "testbed/testbed.h"

namespace sim_test {

// kestrel-sim with `args`, in `env` (default: this process's, off the board).
testbed::RunResult sim(std::vector<std::string> args,
                       testbed::Millis timeout = testbed::Millis(20000),
                       const std::vector<std::string>& env = testbed::Process::environmentOffBoard());

// A path of the test's own for `name`, removed if it is there.
std::string tempPath(const std::string& name);

// The pids a command printed as "pid N" lines.
std::vector<pid_t> printedPids(const std::string& out);

// The pid this process sees for the process that sees itself as `nsPid`
// (the last field of its NSpid line) and runs below `ancestor`; 0 when
// none does. A process on the board prints the pid of the board's PID
// namespace; kestrel-sim names the one this machine has.
pid_t hostPid(pid_t nsPid, pid_t ancestor);

// What one run may leave behind: a bench directory in a TMPDIR of its own,
// and processes, found by a mark in their command line (`mark()`, an
// argument sim_probe passes over).
class Leftovers {
 public:
  Leftovers();
  ~Leftovers();  // ends what is left and removes the directory
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;

  std::string mark() const { return "mark=" + token_; }
  const std::string& tmpDir() const { return dir_; }
  // This process's environment off the board, with TMPDIR set to tmpDir().
  std::vector<std::string> env() const;
  // The processes whose command line holds the mark (any thread's: a
  // process whose main thread has ended has none of its own).
  std::vector<pid_t> marked() const;
  // A line for each marked process and each entry of tmpDir() still there;
  // empty when none.
  std::string left() const;

 private:
  std::string token_, dir_;
};

// A shell in a session of its own on a pseudo-terminal, as a login shell
// is, running `script`: what it printed (CR LF turned into LF) and its
// exit status. Each of `typing` is typed on the terminal once the output
// holds its first text.
struct TerminalRun {
  std::string out;
  int status = -1;
};
TerminalRun runOnATerminal(const std::string& script,
                           const std::vector<std::pair<std::string, std::string>>& typing = {});

}  // namespace sim_test
