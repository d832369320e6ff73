#include "testbed/sim/command.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace kestrel_sim {

namespace {

using Clock = std::chrono::steady_clock;
using SyscallFn = long (*)(long, ...);

// The kernel's signals, 1 to 64, and its sigset_t: 64 bits. The C library
// keeps two of them (32 and 33 in glibc) for itself: sigaction() refuses
// them and posix_spawn() leaves them as they were, so a command started by
// a parent that ignored them would ignore them too.
constexpr int kKernelSignals = 64;
constexpr long kKernelSigsetBytes = 8;

// Where the signals kestrel-sim receives go once the command runs: its
// process group (negative), or the command alone when it shares ours.
volatile sig_atomic_t gForwardTo = 0;

void forwardSignal(int signal) {
  if (gForwardTo != 0) kill(gForwardTo, signal);
}

// The C library's own syscall(), past the board's preloads (the shim puts
// its own in front for the kernel-module calls).
SyscallFn libcSyscall() {
  void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  void* fn = libc != nullptr ? dlsym(libc, "syscall") : nullptr;
  return fn != nullptr ? reinterpret_cast<SyscallFn>(fn) : &syscall;
}

// The terminal whose foreground job kestrel-sim is (one of its standard
// descriptors, the controlling terminal of its session), or -1.
int foregroundTerminal() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (isatty(fd) && tcgetsid(fd) == getsid(0) && tcgetpgrp(fd) == getpgrp()) return fd;
  }
  return -1;
}

// Where the command runs: in a group of its own, made the terminal's
// foreground group when kestrel-sim is the foreground job; but in
// kestrel-sim's own group when that job is a pipeline whose other commands
// may read the terminal (a pager): taking the terminal from them would stop
// them.
struct Placement {
  bool ownGroup = true;
  int terminal = -1;  // the terminal to hand to the command's group, or -1
};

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

// Makes `group` the foreground group of `terminal`. From a background
// group the request would stop us (SIGTTOU) unless the signal is blocked.
void giveTerminal(int terminal, pid_t group) {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &old);
  tcsetpgrp(terminal, group);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The paths execvp would try for `name`, in its order.
std::vector<std::string> candidates(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t colon = dirs.find(':', start);
    const std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
    out.push_back((dir.empty() ? "." : dir) + "/" + name);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

// What the child runs between fork and exec. Another thread may have held
// any lock at the fork (the board's threads run on), so only raw system
// calls here: no allocation and none of the preloads' wrappers.
[[noreturn]] void becomeCommand(SyscallFn raw, const std::vector<const char*>& paths,
                                char* const* argv, Placement place, int reportFd) {
  const long self = raw(SYS_getpid);
  const int terminal = place.terminal;
  if (place.ownGroup) raw(SYS_setpgid, 0L, 0L);
  if (terminal >= 0) {
    const pid_t group = static_cast<pid_t>(self);
    raw(SYS_ioctl, static_cast<long>(terminal), static_cast<long>(TIOCSPGRP), &group);
  }
  // The kernel's struct sigaction all zero: SIG_DFL, no flags, empty mask.
  const unsigned long defaultAction[8] = {};
  for (int s = 1; s <= kKernelSignals; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    raw(SYS_rt_sigaction, static_cast<long>(s), defaultAction, nullptr, kKernelSigsetBytes);
  }
  const unsigned long long none = 0;
  raw(SYS_rt_sigprocmask, static_cast<long>(SIG_SETMASK), &none, nullptr, kKernelSigsetBytes);
  // Standard input, output and error only: a terminal's board end held
  // open by the command would hide a hang-up from it.
  raw(SYS_close_range, 3L, static_cast<long>(~0U), static_cast<long>(CLOSE_RANGE_CLOEXEC));
  int error = ENOENT;
  bool denied = false;
  for (const char* path : paths) {
    raw(SYS_execve, path, argv, environ);
    error = errno;
    if (error == EACCES) denied = true;
    if (error != ENOENT && error != ENOTDIR && error != EACCES) break;
  }
  if (denied && (error == ENOENT || error == ENOTDIR)) error = EACCES;
  raw(SYS_write, static_cast<long>(reportFd), &error, static_cast<long>(sizeof error));
  raw(SYS_exit_group, static_cast<long>(kStatusCannotRun));
  __builtin_unreachable();
}

// Starts the command; its pid, or -1 with the reason in `*error`.
pid_t start(const std::vector<std::string>& command, Placement place, int* error) {
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> paths = candidates(command[0]);
  std::vector<const char*> pathPointers;
  for (const std::string& p : paths) pathPointers.push_back(p.c_str());
  const SyscallFn raw = libcSyscall();

  // The child tells why its exec failed through this pipe, which the exec
  // closes when it succeeds.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = errno;
    return -1;
  }
  // No handler of ours may run in the child before its actions are reset.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = fork();
  if (pid == 0) becomeCommand(raw, pathPointers, argv.data(), place, report[1]);
  const int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    *error = forkError;
    return -1;
  }
  // Done here too, so that both hold before either goes on.
  if (place.ownGroup) setpgid(pid, pid);
  if (place.terminal >= 0) giveTerminal(place.terminal, pid);
  int childError = 0;
  ssize_t n;
  while ((n = read(report[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childError)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    *error = childError;
    return -1;
  }
  return pid;
}

// The command's exit status as ours.
int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return kStatusSignalBase + WTERMSIG(waitStatus);
  return kStatusSimFailed;
}

}  // namespace

void holdChildSignals() {
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &child, nullptr);
}

CommandOutcome runCommand(const std::vector<std::string>& command, int timeoutSeconds) {
  CommandOutcome outcome;
  // Orphans of the command come to us, not to init: nothing it starts can
  // leave the board.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) != 0) {
    perror("kestrel-sim: becoming the command's subreaper");
    return outcome;
  }
  // Whatever we were started with, children must be waited for (an
  // ignored SIGCHLD would have the kernel reap them unseen).
  signal(SIGCHLD, SIG_DFL);
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  const int childSignals = signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
  if (childSignals < 0) {
    perror("kestrel-sim: waiting for the command's signals");
    return outcome;
  }

  const Placement place = placement();
  const int terminal = place.terminal;
  int error = 0;
  const pid_t pid = start(command, place, &error);
  if (pid < 0) {
    if (terminal >= 0) giveTerminal(terminal, getpgrp());
    close(childSignals);
    fprintf(stderr, "kestrel-sim: cannot run %s: %s\n", command[0].c_str(), strerror(error));
    outcome.status = error == ENOENT ? kStatusNotFound : kStatusCannotRun;
    return outcome;
  }
  gForwardTo = place.ownGroup ? -pid : pid;
  struct sigaction forward {};
  forward.sa_handler = forwardSignal;
  sigemptyset(&forward.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(s, &forward, nullptr);

  // Reaps every child that ended: the command, and the orphans handed to us.
  bool commandEnded = false, commandStopped = false;
  int commandStatus = 0;
  const auto reap = [&] {
    int status = 0;
    for (pid_t done; (done = waitpid(-1, &status, WNOHANG | WUNTRACED)) > 0;) {
      if (done != pid) continue;
      if (WIFSTOPPED(status)) {
        commandStopped = true;
      } else {
        commandEnded = true;
        commandStatus = status;
      }
    }
  };
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    reap();
    if (commandEnded) break;
    if (commandStopped && terminal >= 0) {
      // Stopped from the terminal (Ctrl-Z reaches the command's group, the
      // foreground one): the job is kestrel-sim's to the shell, so it stops
      // too, with the terminal given back, and takes the command on again
      // when the shell continues it.
      commandStopped = false;
      giveTerminal(terminal, getpgrp());
      kill(getpid(), SIGSTOP);
      giveTerminal(terminal, pid);
      kill(-pid, SIGCONT);
    }
    int wait = -1;
    if (timeoutSeconds > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        outcome.timedOut = true;
        break;
      }
      wait = static_cast<int>(left.count());
    }
    pollfd p{childSignals, POLLIN, 0};
    if (poll(&p, 1, wait) < 0 && errno != EINTR) {
      perror("kestrel-sim: waiting for the command");
      break;
    }
    signalfd_siginfo info;
    while (read(childSignals, &info, sizeof info) > 0) {
    }
  }
  outcome.ended = endDescendants(std::chrono::seconds(kKillGraceSeconds), reap);
  gForwardTo = 0;
  close(childSignals);
  if (terminal >= 0) giveTerminal(terminal, getpgrp());
  if (outcome.timedOut) {
    fprintf(stderr, "kestrel-sim: %s ran past %d s and was ended\n", command[0].c_str(),
            timeoutSeconds);
    outcome.status = kStatusTimedOut;
  } else if (commandEnded) {
    outcome.status = statusOf(commandStatus);
  }
  return outcome;
}

}  // namespace kestrel_sim
