// Running kestrel-sim's COMMAND on the simulated board, so that nothing it
// starts outlives the board and it sees the board, not this machine.
//
// COMMAND runs in the board's namespaces (container.h) as the child of an
// init of ours (init.h). When COMMAND exits, at the timeout, and when
// kestrel-sim is told to stop (job.h), every process of the namespace gets
// SIGTERM, then SIGKILL 2 s later, when the init ends and the kernel ends
// what is left. Where the namespaces cannot be had (no privileges and no
// user namespaces, or a kernel without them), kestrel-sim says so in one
// line and runs COMMAND as its own child and subreaper, ending what it
// leaves by a scan of /proc (process_tree.h).
#pragma once

#include <string>
#include <vector>

#include "testbed/sim/proc_table.h"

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
  int stopSignal = 0;                // the signal that told kestrel-sim to stop, or 0
  std::vector<EndedProcess> ended;   // what had to be ended (COMMAND too, at the timeout)
};

// Runs `command` (argv[0] looked up in PATH as execvp does) on the board
// whose bench is `bench`, with every signal at its default action and none
// blocked, and descriptors 0 to 2 only; waits until it exits, `timeoutSeconds`
// (0: no limit) pass or kestrel-sim is told to stop, then ends everything
// it left. A command that cannot be run is reported on standard error
// (status 126, or 127 when not found). Call with holdSignals() in force.
CommandOutcome runCommand(const std::vector<std::string>& command, int timeoutSeconds,
                          const std::string& bench);

}  // namespace kestrel_sim
