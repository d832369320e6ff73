// This machine's process table, read from the kernel's /proc: who is below
// whom, and who shares kestrel-sim's process group. Pids are the ones
// kestrel-sim's own PID namespace sees.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace kestrel_sim {

// One process that was still running at the end of the run and was ended.
struct EndedProcess {
  pid_t pid = 0;
  std::string name;  // its command name (/proc/PID/stat's comm)
  int signal = 0;    // the last signal it was sent: SIGTERM, or SIGKILL when that was not enough
};

// A process's line in /proc/PID/stat.
struct StatLine {
  std::string name;
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  bool living = false;  // not yet ended: running, or a zombie leader whose other threads run
};

// The kernel's /proc, opened with a raw system call (umockdev serves paths
// under "/proc/" from the bench); -1 when it cannot be opened.
int openRealProc();
void closeRealProc(int procFd);

// Process `pid`'s stat line. False when it is gone.
bool readStat(int procFd, pid_t pid, StatLine* out);

// Every process's stat line, by pid.
std::map<pid_t, StatLine> allProcesses(int procFd);

// The living processes below `root` in `all` (children, theirs and so on),
// by the parent links; each with its name.
std::vector<EndedProcess> descendantsIn(const std::map<pid_t, StatLine>& all, pid_t root);

// The same, read from /proc now.
std::vector<EndedProcess> descendantsOf(pid_t root);

// This machine's files as they are, past umockdev's view of /dev, /sys and
// /proc and the shim's of /system: the names in the directory `dir`
// (sorted, "." and ".." left out); an entry's lstat; a link's target.
std::vector<std::string> realEntries(const std::string& dir);
bool realLstat(const std::string& path, struct stat* st);
std::string realReadlink(const std::string& path);

// Whether this process's group holds processes besides this one and its
// ancestors: the other commands of a pipeline it is part of.
bool groupHoldsOthers();

}  // namespace kestrel_sim
