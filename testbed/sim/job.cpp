#include "testbed/sim/job.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include "testbed/sim/proc_table.h"

namespace kestrel_sim {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP,  SIGQUIT,
                                SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM};

sigset_t heldSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) sigaddset(&set, s);
  sigaddset(&set, SIGCHLD);
  return set;
}

// The terminal whose foreground job kestrel-sim is (one of its standard
// descriptors, the controlling terminal of its session), or -1.
int foregroundTerminal() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (isatty(fd) && tcgetsid(fd) == getsid(0) && tcgetpgrp(fd) == getpgrp()) return fd;
  }
  return -1;
}

}  // namespace

void holdSignals() {
  const sigset_t set = heldSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int heldSignals() {
  const sigset_t set = heldSet();
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

int takeStopSignal(int fd) {
  int stop = 0;
  signalfd_siginfo info;
  while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo != SIGCHLD) stop = static_cast<int>(info.ssi_signo);
  }
  return stop;
}

Placement placement() {
  Placement p;
  const int terminal = foregroundTerminal();
  if (terminal < 0) return p;
  if (groupHoldsOthers()) {
    p.ownGroup = false;
  } else {
    p.terminal = terminal;
  }
  return p;
}

void giveTerminal(int terminal, pid_t group) {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &old);
  tcsetpgrp(terminal, group);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void stopWithCommand(const Placement& place, pid_t group, pid_t command) {
  if (place.terminal < 0) return;  // not from the terminal: it stays stopped until continued
  giveTerminal(place.terminal, getpgrp());
  kill(getpid(), SIGSTOP);
  giveTerminal(place.terminal, group);
  kill(-group, SIGCONT);
  if (command > 0) kill(command, SIGCONT);
}

void passOn(pid_t command, int signal) {
  // Not to kestrel-sim's own group: in a pipeline that holds the job's
  // other commands, and kestrel-sim itself.
  const pid_t group = getpgid(command);
  if (group <= 0 || group == getpgrp() || kill(-group, signal) != 0) kill(command, signal);
}

}  // namespace kestrel_sim
