#include "testbed/sim/proc_table.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

namespace kestrel_sim {

namespace {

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

// Calls `each` with the name of every entry of the directory `dirFd`
// (closed here); "." and ".." included.
template <typename Each>
void forEachEntry(int dirFd, Each each) {
  // A linux_dirent64 record: inode (8 bytes), offset (8), record length (2),
  // type (1), then the name and its NUL.
  constexpr size_t kReclenAt = 16, kNameAt = 19;
  if (dirFd < 0) return;
  char buffer[8192];
  for (long n; (n = syscall(SYS_getdents64, dirFd, buffer, sizeof buffer)) > 0;) {
    for (long at = 0; at + static_cast<long>(kNameAt) < n;) {
      uint16_t length = 0;
      memcpy(&length, buffer + at + kReclenAt, sizeof length);
      if (length == 0) break;
      each(buffer + at + kNameAt);
      at += length;
    }
  }
  rawClose(dirFd);
}

// Whether the zombie leader `pid` still has threads that run: its process
// has not ended (a main thread may end with pthread_exit while the others
// go on). Ended threads other than the leader leave /proc/PID/task at once.
bool hasLivingThreads(int procFd, pid_t pid) {
  const std::string path = std::to_string(pid) + "/task";
  int threads = 0;
  forEachEntry(rawOpenAt(procFd, path.c_str(), O_RDONLY | O_DIRECTORY),
               [&](const char* name) { threads += name[0] != '.'; });
  return threads > 1;
}

}  // namespace

int openRealProc() { return rawOpenAt(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY); }
void closeRealProc(int procFd) {
  if (procFd >= 0) rawClose(procFd);
}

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
  switch (out->state) {
    case 'X':
    case 'x':
      out->living = false;
      break;
    case 'Z':
      out->living = hasLivingThreads(procFd, pid);
      break;
    default:
      out->living = true;
  }
  return true;
}

std::map<pid_t, StatLine> allProcesses(int procFd) {
  std::map<pid_t, StatLine> all;
  forEachEntry(rawOpenAt(procFd, ".", O_RDONLY | O_DIRECTORY), [&](const char* name) {
    char* end = nullptr;
    const long pid = strtol(name, &end, 10);
    if (end == name || *end != '\0' || pid <= 0) return;
    StatLine s;
    if (readStat(procFd, static_cast<pid_t>(pid), &s)) all[static_cast<pid_t>(pid)] = s;
  });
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
      if (s.living) found.push_back({it->second, s.name, 0});
    }
  }
  return found;
}

std::vector<EndedProcess> descendantsOf(pid_t root) {
  const int procFd = openRealProc();
  if (procFd < 0) return {};
  const auto all = allProcesses(procFd);
  closeRealProc(procFd);
  return descendantsIn(all, root);
}

std::vector<std::string> realEntries(const std::string& dir) {
  std::vector<std::string> names;
  forEachEntry(rawOpenAt(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY), [&](const char* name) {
    if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) names.push_back(name);
  });
  std::sort(names.begin(), names.end());
  return names;
}

bool realLstat(const std::string& path, struct stat* st) {
  return syscall(SYS_newfstatat, AT_FDCWD, path.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string realReadlink(const std::string& path) {
  char target[PATH_MAX];
  const long n = syscall(SYS_readlinkat, AT_FDCWD, path.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

bool groupHoldsOthers() {
  const int procFd = openRealProc();
  if (procFd < 0) return false;
  const auto all = allProcesses(procFd);
  closeRealProc(procFd);
  std::set<pid_t> ancestors;
  for (pid_t p = getpid(); p > 0 && ancestors.insert(p).second;) {
    const auto it = all.find(p);
    if (it == all.end()) break;
    p = it->second.parent;
  }
  const pid_t group = getpgrp();
  for (const auto& [pid, s] : all) {
    if (s.group == group && s.living && ancestors.count(pid) == 0) return true;
  }
  return false;
}

}  // namespace kestrel_sim
