// Running kestrel-sim's COMMAND on the simulated board, so that nothing it
// starts outlives the board.
//
// COMMAND runs in a process group of its own, in kestrel-sim's session (so
// that it keeps the controlling terminal a program such as i2c-nvstash -w
// asks on); when kestrel-sim is the terminal's foreground job, COMMAND's
// group is made the terminal's foreground group for the run and kestrel-sim's
// own is given back at the end (unless kestrel-sim's job is a pipeline,
// whose other commands may read the terminal: COMMAND then stays in the
// job's group). kestrel-sim is its descendants' subreaper,
// so whatever COMMAND leaves running when it exits (children, grandchildren,
// daemons that forked twice or left for a session of their own), and COMMAND
// itself at the timeout, gets SIGTERM, then SIGKILL 2 s later.
#pragma once

#include <string>
#include <vector>

#include "testbed/sim/process_tree.h"

namespace kestrel_sim {

// Exit statuses of our own, as timeout(1) and env(1) use them.
constexpr int kStatusTimedOut = 124;
constexpr int kStatusSimFailed = 125;
constexpr int kStatusCannotRun = 126;
constexpr int kStatusNotFound = 127;
constexpr int kStatusSignalBase = 128;

// Grace a process gets between SIGTERM and SIGKILL.
constexpr int kKillGraceSeconds = 2;

struct CommandOutcome {
  int status = kStatusSimFailed;     // the exit status kestrel-sim gives
  bool timedOut = false;             // COMMAND ran past the timeout
  std::vector<EndedProcess> ended;   // what had to be ended (COMMAND too, at the timeout)
};

// Blocks SIGCHLD in the calling thread, so that threads started after it
// inherit the mask and the signal reaches runCommand's wait. Call first in
// main, before any thread starts.
void holdChildSignals();

// Runs `command` (argv[0] looked up in PATH as execvp does) with every
// signal at its default action and none blocked, and descriptors 0 to 2
// only; waits until it exits or `timeoutSeconds` (0: no limit) pass, then
// ends everything it left. Signals kestrel-sim receives (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT) are passed on to COMMAND's process group. A command
// that cannot be run is reported on standard error (status 126, or 127
// when not found).
CommandOutcome runCommand(const std::vector<std::string>& command, int timeoutSeconds);

}  // namespace kestrel_sim
