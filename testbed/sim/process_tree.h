// Where the board's namespaces cannot be had (container.h): the processes
// a command leaves behind, found by a scan of /proc and ended, so that none
// outlives the board as long as none outruns the scan.
//
// kestrel-sim is then its children's subreaper (PR_SET_CHILD_SUBREAPER): a
// process whose parent ends is handed to kestrel-sim rather than to init,
// so everything the command started (children, grandchildren, daemons that
// forked twice or left for a session of their own) stays below kestrel-sim
// in the process tree, where these functions find it. A chain of processes
// that fork and exit faster than the scan can escape it; in the board's
// namespaces the kernel ends them all.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <vector>

#include "testbed/sim/proc_table.h"

namespace kestrel_sim {

// Ends every process below this one: SIGTERM to each (and to any that
// appears meanwhile), then SIGKILL to those still there after `grace`,
// until none is left. Waits on each process itself (a pidfd), so it
// returns as soon as the last is gone. `reap` is called whenever children
// of this process may have ended, so that they are collected as they go.
// Returns the processes ended, in the order they were found.
std::vector<EndedProcess> endDescendants(std::chrono::milliseconds grace,
                                         const std::function<void()>& reap);

}  // namespace kestrel_sim
