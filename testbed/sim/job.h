// kestrel-sim as a job of the user's shell: the signals it is sent, and
// whose the terminal is while COMMAND runs.
//
// Signals. SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE and
// SIGALRM end the board in order: COMMAND gets the signal (its process group,
// wherever that is by then), then everything on the board is ended as when
// COMMAND exits, and the board goes away. They are blocked from the top of
// main, in every thread, and read from a signalfd: the mask survives the
// restart under the preloads (handlers would not), so a signal sent early
// waits, pending, and is acted on.
//
// The terminal. COMMAND runs in a process group that is the terminal's
// foreground group while kestrel-sim is the terminal's foreground job, and
// kestrel-sim's own group has it back at the end; but when kestrel-sim's
// job is a pipeline, whose other commands may read the terminal (a pager),
// COMMAND stays in the job's group. When the terminal stops COMMAND
// (Ctrl-Z), kestrel-sim stops too, with the terminal given back, so that
// the shell sees its job stopped; the shell's fg continues both.
#pragma once

#include <sys/types.h>

namespace kestrel_sim {

// Blocks the signals that end the board and SIGCHLD in the calling thread,
// so that every thread started after it inherits the mask. Call first in
// main, before any thread starts.
void holdSignals();

// A signalfd (close-on-exec, non-blocking) for the signals holdSignals()
// blocks; -1 with errno set.
int heldSignals();

// Reads everything `fd` (heldSignals()) has: the last of the signals that
// end the board among them, or 0 (SIGCHLD alone, or nothing).
int takeStopSignal(int fd);

// Where COMMAND runs.
struct Placement {
  bool ownGroup = true;  // a process group of its own (else kestrel-sim's: a pipeline)
  int terminal = -1;     // the terminal to hand to COMMAND's group, or -1
};
Placement placement();

// Makes `group` the foreground group of `terminal`. From a background
// group the request would stop kestrel-sim (SIGTTOU) unless the signal is
// blocked, as it is here.
void giveTerminal(int terminal, pid_t group);

// COMMAND (`command`) was stopped. From the terminal (`place.terminal` set):
// the terminal goes back to kestrel-sim's group and kestrel-sim stops; when
// the shell continues the job, `group` (the terminal's foreground group
// during the run) has the terminal again and is continued, and so is
// COMMAND wherever it is.
void stopWithCommand(const Placement& place, pid_t group, pid_t command);

// Passes `signal` to `command`'s process group as it is now, or to
// `command` alone when that cannot be had.
void passOn(pid_t command, int signal);

}  // namespace kestrel_sim
