#include "testbed/sim/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "testbed/sim/container.h"
#include "testbed/sim/job.h"
#include "testbed/sim/launch.h"
#include "testbed/sim/process_tree.h"

namespace kestrel_sim {

namespace {

using Clock = std::chrono::steady_clock;
using Moment = std::optional<Clock::time_point>;
constexpr std::chrono::seconds kGrace{kKillGraceSeconds};

// The command's exit status as ours.
int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return kStatusSignalBase + WTERMSIG(waitStatus);
  return kStatusSimFailed;
}

void reportCannotRun(const Launch& launch, int error, CommandOutcome* outcome) {
  fprintf(stderr, "kestrel-sim: cannot run %s: %s\n", launch.name().c_str(), strerror(error));
  outcome->status = error == ENOENT ? kStatusNotFound : kStatusCannotRun;
}

// Milliseconds from now to the earliest of `moments`, for poll(2); -1 when
// none is set.
int pollTimeout(std::initializer_list<Moment> moments) {
  Moment first;
  for (const Moment& m : moments) {
    if (m && (!first || *m < *first)) first = m;
  }
  if (!first) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - Clock::now());
  return static_cast<int>(std::max<long long>(left.count(), 0));
}

bool passed(const Moment& m) { return m && Clock::now() >= *m; }

// --- in the board's namespaces ---------------------------------------------

// The end of a run in the board's namespaces; `viewFailed` when the init
// could not build the view (COMMAND never started), with the reason.
struct ContainedRun {
  CommandOutcome outcome;
  bool viewFailed = false;
  std::string why;
};

// What COMMAND and its namespace have told so far.
struct Contained {
  pid_t command = 0;  // in kestrel-sim's terms
  bool commandEnded = false;
  int waitStatus = 0;
  int cannotRun = 0;  // errno of the exec
  bool empty = false;
  bool initGone = false;
};

ContainedRun runContained(Container& c, const BoardView& view, const Launch& launch,
                          const Placement& place, int timeoutSeconds, int signals) {
  ContainedRun run;
  CommandOutcome& outcome = run.outcome;
  // Done here too, so that both hold before COMMAND starts.
  if (place.ownGroup) setpgid(c.init(), c.init());
  if (place.terminal >= 0) giveTerminal(place.terminal, c.init());
  c.go();

  Contained seen;
  const Moment deadline =
      timeoutSeconds > 0 ? Moment(Clock::now() + std::chrono::seconds(timeoutSeconds)) : Moment();
  Moment stopGrace, killAt;
  bool ending = false;
  for (;;) {
    if (!ending && (seen.commandEnded || seen.initGone || outcome.timedOut || passed(stopGrace))) {
      // Everything of the namespace gets SIGTERM; the names are taken
      // first, from this machine's process table, while all are there.
      ending = true;
      if (!seen.empty && !seen.initGone) {
        outcome.ended = descendantsOf(c.init());
        for (EndedProcess& p : outcome.ended) p.signal = SIGTERM;
        c.terminate();
        killAt = Clock::now() + kGrace;
      }
    }
    if (ending && (seen.empty || seen.initGone || passed(killAt))) break;

    pollfd watched[2] = {{signals, POLLIN, 0}, {c.channel(), POLLIN, 0}};
    const int wait = ending ? pollTimeout({killAt}) : pollTimeout({deadline, stopGrace});
    if (poll(watched, 2, wait) < 0 && errno != EINTR) {
      perror("kestrel-sim: waiting for the command");
      seen.initGone = true;
    }
    if (const int s = takeStopSignal(signals); s != 0 && !ending && outcome.stopSignal == 0) {
      // COMMAND gets it first, and the time to end by itself.
      outcome.stopSignal = s;
      if (seen.command > 0) passOn(seen.command, s);
      stopGrace = Clock::now() + kGrace;
    }
    LaunchReport r;
    pid_t sender = 0;
    while (c.receive(&r, &sender, &seen.initGone)) {
      switch (r.kind) {
        case kReportStepFailed:
          run.viewFailed = true;
          run.why = view.describe(static_cast<size_t>(r.detail)) + ": " + strerror(r.error);
          if (place.terminal >= 0) giveTerminal(place.terminal, getpgrp());
          return run;
        case kReportStarted:
          seen.command = sender;
          if (outcome.stopSignal != 0) passOn(seen.command, outcome.stopSignal);
          break;
        case kReportNoUserNamespace:
          fprintf(stderr, "kestrel-sim: cannot give %s a user namespace: %s\n",
                  launch.name().c_str(), strerror(r.error));
          break;
        case kReportCannotRun:
          seen.cannotRun = r.error;
          break;
        case kReportStatus:
          if (WIFSTOPPED(r.detail)) {
            stopWithCommand(place, c.init(), seen.command);
          } else {
            seen.commandEnded = true;
            seen.waitStatus = r.detail;
          }
          break;
        case kReportEmpty:
          seen.empty = true;
          break;
        default:
          break;
      }
    }
    if (!ending && passed(deadline)) outcome.timedOut = true;
  }
  if (ending && !seen.empty && !seen.initGone) {
    // Still there after the grace: named, then the init ends and the
    // kernel with it ends them all.
    for (const EndedProcess& p : descendantsOf(c.init())) {
      auto known = std::find_if(outcome.ended.begin(), outcome.ended.end(),
                                [&](const EndedProcess& e) { return e.pid == p.pid; });
      if (known == outcome.ended.end()) known = outcome.ended.insert(outcome.ended.end(), p);
      known->signal = SIGKILL;
    }
    c.kill();
    if (!seen.commandEnded) {
      seen.commandEnded = true;
      seen.waitStatus = SIGKILL;  // as wait(2) tells a kill by SIGKILL
    }
  }
  c.finish();
  if (place.terminal >= 0) giveTerminal(place.terminal, getpgrp());
  if (seen.initGone && !seen.commandEnded) {
    fprintf(stderr, "kestrel-sim: the board's init ended before %s did\n", launch.name().c_str());
  }
  if (seen.cannotRun != 0) {
    reportCannotRun(launch, seen.cannotRun, &outcome);
  } else if (seen.commandEnded) {
    outcome.status = statusOf(seen.waitStatus);
  }
  return run;
}

// --- without namespaces -----------------------------------------------------

// Starts the command as a child of this process; its pid, or -1 with the
// reason in `*error`.
pid_t startChild(const Launch& launch, Placement place, int* error) {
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
  if (pid == 0) {
    if (place.ownGroup) raw(SYS_setpgid, 0L, 0L);
    if (place.terminal >= 0) {
      const pid_t self = static_cast<pid_t>(raw(SYS_getpid));
      raw(SYS_ioctl, static_cast<long>(place.terminal), static_cast<long>(TIOCSPGRP), &self);
    }
    launch.exec(raw, report[1], 0);
  }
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
  LaunchReport childReport{};
  ssize_t n;
  while ((n = read(report[0], &childReport, sizeof childReport)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childReport)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    *error = childReport.error;
    return -1;
  }
  return pid;
}

CommandOutcome runUncontained(const Launch& launch, const Placement& place, int timeoutSeconds,
                              int signals) {
  CommandOutcome outcome;
  // Orphans of the command come to us, not to init.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) != 0) {
    perror("kestrel-sim: becoming the command's subreaper");
    return outcome;
  }
  // Whatever we were started with, children must be waited for (an
  // ignored SIGCHLD would have the kernel reap them unseen).
  signal(SIGCHLD, SIG_DFL);
  int error = 0;
  const pid_t pid = startChild(launch, place, &error);
  if (pid < 0) {
    if (place.terminal >= 0) giveTerminal(place.terminal, getpgrp());
    reportCannotRun(launch, error, &outcome);
    return outcome;
  }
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
  const Moment deadline =
      timeoutSeconds > 0 ? Moment(Clock::now() + std::chrono::seconds(timeoutSeconds)) : Moment();
  Moment stopGrace;
  for (;;) {
    reap();
    if (commandEnded || passed(stopGrace)) break;
    if (commandStopped) {
      commandStopped = false;
      stopWithCommand(place, pid, pid);
    }
    if (passed(deadline)) {
      outcome.timedOut = true;
      break;
    }
    pollfd p{signals, POLLIN, 0};
    if (poll(&p, 1, pollTimeout({deadline, stopGrace})) < 0 && errno != EINTR) {
      perror("kestrel-sim: waiting for the command");
      break;
    }
    if (const int s = takeStopSignal(signals); s != 0 && outcome.stopSignal == 0) {
      outcome.stopSignal = s;
      passOn(pid, s);
      stopGrace = Clock::now() + kGrace;
    }
  }
  outcome.ended = endDescendants(std::chrono::seconds(kKillGraceSeconds), reap);
  if (place.terminal >= 0) giveTerminal(place.terminal, getpgrp());
  if (commandEnded) outcome.status = statusOf(commandStatus);
  return outcome;
}

// A run that kestrel-sim was told to stop (by `signal`) before COMMAND started.
CommandOutcome stoppedBeforeStart(int signal) {
  CommandOutcome outcome;
  outcome.stopSignal = signal;
  outcome.status = kStatusSignalBase + signal;
  return outcome;
}

}  // namespace

CommandOutcome runCommand(const std::vector<std::string>& command, int timeoutSeconds,
                          const std::string& bench) {
  const int signals = heldSignals();
  if (signals < 0) {
    perror("kestrel-sim: waiting for signals");
    return CommandOutcome{};
  }
  const Launch launch(command);
  const Placement place = placement();
  CommandOutcome outcome;
  std::string why;
  bool ran = false;
  if (const int s = takeStopSignal(signals); s != 0) {
    outcome = stoppedBeforeStart(s);
    ran = true;
  } else if (std::optional<BoardView> view = BoardView::plan(bench, &why)) {
    if (std::unique_ptr<Container> c = Container::start(*view, launch, place.ownGroup, &why)) {
      ContainedRun run = runContained(*c, *view, launch, place, timeoutSeconds, signals);
      ran = !run.viewFailed || run.outcome.stopSignal != 0;
      outcome = run.viewFailed ? stoppedBeforeStart(run.outcome.stopSignal) : std::move(run.outcome);
      why = run.why;
    }
  }
  if (!ran) {
    fprintf(stderr,
            "kestrel-sim: no namespaces here (%s): a program without the board's preload sees "
            "this machine's /dev, /sys and /proc, root is root of this machine, and what the "
            "command leaves running is found by a scan of /proc, which fast forks escape\n",
            why.c_str());
    outcome = runUncontained(launch, place, timeoutSeconds, signals);
  }
  close(signals);
  if (outcome.timedOut) {
    fprintf(stderr, "kestrel-sim: %s ran past %d s and was ended\n", command[0].c_str(),
            timeoutSeconds);
    outcome.status = kStatusTimedOut;
  }
  return outcome;
}

}  // namespace kestrel_sim
