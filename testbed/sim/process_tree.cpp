#include "testbed/sim/process_tree.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

namespace kestrel_sim {

namespace {

using Clock = std::chrono::steady_clock;

// How often the last phase looks again for processes it has not seen yet
// while it waits for those it has.
constexpr std::chrono::milliseconds kRescanAfter{1000};

// Every descriptor here is made, used and closed by raw system calls (see
// proc_table.cpp).
void rawClose(int fd) { syscall(SYS_close, fd); }
// The C library's wrappers of these two lack C linkage in its 2.36 headers.
int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// A process being ended, held by a pidfd so that a signal never reaches
// another process that took its number.
struct Tracked {
  EndedProcess process;
  int pidfd = -1;
  bool gone = false;
};

class Ender {
 public:
  explicit Ender(const std::function<void()>& reap) : reap_(reap) {
    procFd_ = openRealProc();
  }
  ~Ender() {
    for (Tracked& t : tracked_) rawClose(t.pidfd);
    closeRealProc(procFd_);
  }
  Ender(const Ender&) = delete;
  Ender& operator=(const Ender&) = delete;

  // Finds the processes not seen before and sends them `signal`.
  void sweep(int signal) {
    const pid_t self = getpid();
    const auto all = allProcesses(procFd_);
    for (const EndedProcess& p : descendantsIn(all, self)) {
      if (!seen_.insert(p.pid).second) continue;
      const int pidfd = pidfdOpen(p.pid);
      if (pidfd < 0) continue;  // gone already
      // The number may have been taken by another process between the
      // scan and the open: the one held must still be below us.
      StatLine now;
      if (!readStat(procFd_, p.pid, &now) || !now.living ||
          (now.parent != self && seen_.count(now.parent) == 0)) {
        rawClose(pidfd);
        continue;
      }
      tracked_.push_back({p, pidfd, false});
      send(tracked_.back(), signal);
    }
  }

  // Sends `signal` to every process still there.
  void sendAll(int signal) {
    for (Tracked& t : tracked_) {
      if (!t.gone) send(t, signal);
    }
  }

  // Waits until every process seen is gone or `timeout` (negative: none)
  // runs out. True when none is left.
  bool waitGone(std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    std::vector<Tracked*> which;
    for (Tracked& t : tracked_) {
      if (t.gone) continue;
      fds.push_back({t.pidfd, POLLIN, 0});
      which.push_back(&t);
    }
    if (fds.empty()) return true;
    const int ready = poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    reap_();
    if (ready <= 0) return false;
    size_t left = fds.size();
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) {
        which[i]->gone = true;
        --left;
      }
    }
    return left == 0;
  }

  bool allGone() const {
    return std::all_of(tracked_.begin(), tracked_.end(), [](const Tracked& t) { return t.gone; });
  }

  std::vector<EndedProcess> ended() const {
    std::vector<EndedProcess> out;
    for (const Tracked& t : tracked_) {
      if (t.process.signal != 0) out.push_back(t.process);  // else gone before any signal
    }
    return out;
  }

 private:
  static void send(Tracked& t, int signal) {
    if (pidfdSendSignal(t.pidfd, signal) == 0) {
      t.process.signal = signal;
    } else if (errno == ESRCH) {
      t.gone = true;
    }
  }

  const std::function<void()>& reap_;
  int procFd_ = -1;
  std::set<pid_t> seen_;
  std::vector<Tracked> tracked_;
};

}  // namespace

std::vector<EndedProcess> endDescendants(std::chrono::milliseconds grace,
                                         const std::function<void()>& reap) {
  Ender ender(reap);
  reap();
  // SIGTERM first, so that each can close its devices and unload what it
  // loaded, to everything there and to what appears while they end.
  const auto deadline = Clock::now() + grace;
  for (;;) {
    ender.sweep(SIGTERM);
    if (ender.allGone()) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    ender.waitGone(left);
  }
  // Then SIGKILL to whatever is left, until nothing is.
  ender.waitGone(std::chrono::milliseconds(0));
  ender.sendAll(SIGKILL);
  for (;;) {
    ender.sweep(SIGKILL);
    if (ender.allGone()) break;
    ender.waitGone(kRescanAfter);
  }
  reap();
  return ender.ended();
}

}  // namespace kestrel_sim
