// The processes a command leaves behind on the simulated board, found and
// ended so that none outlives it.
//
// kestrel-sim is its children's subreaper (PR_SET_CHILD_SUBREAPER): a
// process whose parent ends is handed to kestrel-sim rather than to init,
// so everything the command started (children, grandchildren, daemons that
// forked twice or left for a session of their own) stays below kestrel-sim
// in the process tree, where these functions find it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kestrel_sim {

// One process that was still running at the end of the run and was ended.
struct EndedProcess {
  pid_t pid = 0;
  std::string name;  // its command name (/proc/PID/stat's comm)
  int signal = 0;    // the last signal it was sent: SIGTERM, or SIGKILL when that was not enough
};

// The living processes below `root` (children, theirs and so on), by the
// parent links in /proc; zombies are left out. Each with its name.
std::vector<EndedProcess> descendantsOf(pid_t root);

// Whether this process's group holds processes besides this one and its
// ancestors: the other commands of a pipeline it is part of.
bool groupHoldsOthers();

// Ends every process below this one: SIGTERM to each (and to any that
// appears meanwhile), then SIGKILL to those still there after `grace`,
// until none is left. Waits on each process itself (a pidfd), so it
// returns as soon as the last is gone. `reap` is called whenever children
// of this process may have ended, so that they are collected as they go.
// Returns the processes ended, in the order they were found.
std::vector<EndedProcess> endDescendants(std::chrono::milliseconds grace,
                                         const std::function<void()>& reap);

}  // namespace kestrel_sim
