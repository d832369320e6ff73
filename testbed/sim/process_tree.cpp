#include "testbed/sim/process_tree.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

namespace kestrel_sim {

namespace {

using Clock = std::chrono::steady_clock;

// How often the last phase looks again for processes it has not seen yet
// while it waits for those it has.
constexpr std::chrono::milliseconds kRescanAfter{1000};

// Every descriptor here is made, used and closed by raw system calls. The
// kernel's /proc is wanted, and umockdev serves paths under "/proc/" from
// the bench, which has a /proc of its own (the kernel command line, the I2C
// bus list). And ThreadSanitizer, which follows descriptors through the C
// library only (and not through the board's preloads), would take one it
// never saw made for a race with the last use of its number elsewhere.
int rawOpenAt(int dir, const char* path, int flags) {
  return static_cast<int>(syscall(SYS_openat, dir, path, flags | O_CLOEXEC));
}
void rawClose(int fd) { syscall(SYS_close, fd); }
int openRealProc() { return rawOpenAt(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY); }
// The C library's wrappers of these two lack C linkage in its 2.36 headers.
int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

struct StatLine {
  std::string name;
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
};

// The name, state and parent of process `pid`, from its /proc/PID/stat:
// "PID (COMM) STATE PPID PGRP ...", COMM possibly holding blanks and ')'.
bool readStat(int procFd, pid_t pid, StatLine* out) {
  const std::string path = std::to_string(pid) + "/stat";
  const int fd = rawOpenAt(procFd, path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  char buffer[512];
  const long n = syscall(SYS_read, fd, buffer, sizeof buffer - 1);
  rawClose(fd);
  if (n <= 0) return false;
  buffer[n] = '\0';
  const char* open = strchr(buffer, '(');
  const char* close = strrchr(buffer, ')');
  if (open == nullptr || close == nullptr || close < open || close[1] != ' ') return false;
  out->name.assign(open + 1, close);
  char* end = nullptr;
  out->state = close[2];
  out->parent = static_cast<pid_t>(strtol(close + 3, &end, 10));
  if (end == close + 3) return false;
  out->group = static_cast<pid_t>(strtol(end, &end, 10));
  return true;
}

bool living(const StatLine& s) { return s.state != 'Z' && s.state != 'X' && s.state != 'x'; }

// Every process's stat line, by pid.
std::map<pid_t, StatLine> allProcesses(int procFd) {
  // A linux_dirent64 record: inode (8 bytes), offset (8), record length (2),
  // type (1), then the name and its NUL.
  constexpr size_t kReclenAt = 16, kNameAt = 19;
  std::map<pid_t, StatLine> all;
  const int dirFd = rawOpenAt(procFd, ".", O_RDONLY | O_DIRECTORY);
  if (dirFd < 0) return all;
  char buffer[8192];
  for (long n; (n = syscall(SYS_getdents64, dirFd, buffer, sizeof buffer)) > 0;) {
    for (long at = 0; at + static_cast<long>(kNameAt) < n;) {
      uint16_t length = 0;
      memcpy(&length, buffer + at + kReclenAt, sizeof length);
      if (length == 0) break;
      const char* name = buffer + at + kNameAt;
      at += length;
      char* end = nullptr;
      const long pid = strtol(name, &end, 10);
      if (end == name || *end != '\0' || pid <= 0) continue;
      StatLine s;
      if (readStat(procFd, static_cast<pid_t>(pid), &s)) all[static_cast<pid_t>(pid)] = s;
    }
  }
  rawClose(dirFd);
  return all;
}

std::vector<EndedProcess> descendantsIn(const std::map<pid_t, StatLine>& all, pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, s] : all) children.emplace(s.parent, pid);
  std::vector<EndedProcess> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    const auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      todo.push_back(it->second);
      const StatLine& s = all.at(it->second);
      if (living(s)) found.push_back({it->second, s.name, 0});
    }
  }
  return found;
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
    if (procFd_ >= 0) rawClose(procFd_);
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
      if (!readStat(procFd_, p.pid, &now) || !living(now) ||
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

std::vector<EndedProcess> descendantsOf(pid_t root) {
  const int procFd = openRealProc();
  if (procFd < 0) return {};
  const auto all = allProcesses(procFd);
  rawClose(procFd);
  return descendantsIn(all, root);
}

bool groupHoldsOthers() {
  const int procFd = openRealProc();
  if (procFd < 0) return false;
  const auto all = allProcesses(procFd);
  rawClose(procFd);
  std::set<pid_t> ancestors;
  for (pid_t p = getpid(); p > 0 && ancestors.insert(p).second;) {
    const auto it = all.find(p);
    if (it == all.end()) break;
    p = it->second.parent;
  }
  const pid_t group = getpgrp();
  for (const auto& [pid, s] : all) {
    if (s.group == group && living(s) && ancestors.count(pid) == 0) return true;
  }
  return false;
}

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
