/*
 * Starts child processes for the tests and reads /proc to find the processes they leave running.
 * allPids, readText and statusFields take a snapshot of the process table; hostPid and Leftovers
 * both search it, and since a process may end between being listed and being read, a missing file
 * counts as empty text rather than as an error. A Leftovers object has to exist before the run it
 * watches, because its mark goes on the command line and its env() into the run; left() then
 * reports, and the destructor kills and deletes. runOnATerminal stands apart and talks to its
 * shell through a pseudo-terminal.
 */
#include "tests/testbed/sim_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

namespace sim_test {

namespace {

using testbed::Process;

std::vector<pid_t> allPids() {
  std::vector<pid_t> pids;
  if (DIR* d = opendir("/proc")) {
    while (const dirent* e = readdir(d)) {
      char* end = nullptr;
      const long pid = strtol(e->d_name, &end, 10);
      // Keeps entries that are a number to their last character, so "4312" is taken while "self"
      // or "sys" is not.
      if (end != e->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
  }
  return pids;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields after `key` in /proc/PID/status.
std::vector<long> statusFields(pid_t pid, const std::string& key) {
  std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
  std::vector<long> fields;
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::istringstream values(line.substr(key.size()));
    for (long v; values >> v;) fields.push_back(v);
  }
  return fields;
}

void removeTree(const std::string& path) {
  struct stat st;
  // lstat, not stat: a symbolic link is unlinked itself and what it points to is left alone.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      // The names are gathered and the directory closed before anything is deleted, so the listing
      // isn't changed while it is read and deep trees don't hold a descriptor open per level.
      std::vector<std::string> names;
      while (const dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(d);
      for (const std::string& n : names) removeTree(path + "/" + n);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

testbed::RunResult sim(std::vector<std::string> args, testbed::Millis timeout,
                       const std::vector<std::string>& env) {
  args.insert(args.begin(), KESTREL_SIM_PATH);
  auto p = Process::start(args, env);
  if (!p) return testbed::RunResult{};
  return p->wait(timeout);
}

std::string tempPath(const std::string& name) {
  const std::string path = testing::TempDir() + "/sim-test-" + name;
  std::remove(path.c_str());
  return path;
}

std::vector<pid_t> printedPids(const std::string& out) {
  std::vector<pid_t> pids;
  std::stringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    int pid = 0;
    if (sscanf(line.c_str(), "pid %d", &pid) == 1 && pid > 0) pids.push_back(pid);
  }
  return pids;
}

// Two passes, because the walk up needs the parent map complete. With an NSpid line of "4312 7",
// the last field makes 4312 a candidate for nsPid 7; since several namespaces can each have a 7,
// the ancestor decides.
pid_t hostPid(pid_t nsPid, pid_t ancestor) {
  std::map<pid_t, pid_t> parents;
  std::vector<pid_t> candidates;
  for (pid_t pid : allPids()) {
    const std::vector<long> parent = statusFields(pid, "PPid:");
    if (!parent.empty()) parents[pid] = static_cast<pid_t>(parent[0]);
    const std::vector<long> ns = statusFields(pid, "NSpid:");
    if (!ns.empty() && ns.back() == nsPid) candidates.push_back(pid);
  }
  for (pid_t pid : candidates) {
    // Climbs parent by parent until the ancestor turns up, stopping at pid 1 or at a process
    // absent from the snapshot. Only parents are compared, so the ancestor itself doesn't count as
    // being below itself.
    for (pid_t p = pid; p > 1 && parents.count(p) != 0; p = parents[p]) {
      if (parents[p] == ancestor) return pid;
    }
  }
  return 0;
}

Leftovers::Leftovers() {
  static int runs = 0;
  // The process id separates test programs running side by side, the counter separates objects
  // within one.
  token_ = "kestrel-sim-test-" + std::to_string(getpid()) + "-" + std::to_string(++runs);
  std::string pattern = testing::TempDir() + "/sim-run-XXXXXX";
  // mkdtemp fills in the X's in place. If it fails, dir_ stays empty and the destructor deletes
  // nothing.
  if (mkdtemp(pattern.data()) != nullptr) {
    dir_ = pattern;
    chmod(dir_.c_str(), 01777);  // for a run as another user
  }
}

Leftovers::~Leftovers() {
  // Ended by their process group as well: a chain of forks outruns a
  // signal to each, never one to the group it stays in.
  for (int round = 0; round < 10; ++round) {
    // Scanned afresh each round, to catch children forked since the last one; ten rounds with
    // their pauses take about a second.
    const std::vector<pid_t> pids = marked();
    if (pids.empty()) break;
    for (pid_t pid : pids) {
      const pid_t group = getpgid(pid);
      // The test's own group is spared, or the test would kill itself; a marked process in it
      // still gets the signal below.
      if (group > 0 && group != getpgrp()) kill(-group, SIGKILL);
      kill(pid, SIGKILL);
    }
    usleep(100000);
  }
  if (!dir_.empty()) removeTree(dir_);
}

std::vector<std::string> Leftovers::env() const {
  std::vector<std::string> env;
  for (const std::string& e : Process::environmentOffBoard()) {
    // An inherited TMPDIR is dropped so that the one added below is the only entry.
    if (e.rfind("TMPDIR=", 0) != 0) env.push_back(e);
  }
  env.push_back("TMPDIR=" + dir_);
  return env;
}

std::vector<pid_t> Leftovers::marked() const {
  std::vector<pid_t> found;
  for (pid_t pid : allPids()) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::vector<std::string> cmdlines = {proc + "/cmdline"};
    if (DIR* d = opendir((proc + "/task").c_str())) {
      while (const dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') cmdlines.push_back(proc + "/task/" + e->d_name + "/cmdline");
      }
      closedir(d);
    }
    for (const std::string& c : cmdlines) {
      if (readText(c).find(token_) != std::string::npos) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

std::string Leftovers::left() const {
  std::string lines;
  for (pid_t pid : marked()) {
    const std::vector<long> parent = statusFields(pid, "PPid:");
    lines += "process " + std::to_string(pid) + " (parent " +
             (parent.empty() ? std::string("gone") : std::to_string(parent[0])) +
             ") outlived the board\n";
  }
  if (DIR* d = opendir(dir_.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") lines += dir_ + "/" + n + " is left\n";
    }
    closedir(d);
  }
  return lines;
}

TerminalRun runOnATerminal(const std::string& script,
                           const std::vector<std::pair<std::string, std::string>>& typing) {
  TerminalRun run;
  // O_NOCTTY keeps this terminal from becoming the test's own controlling one, and O_CLOEXEC keeps
  // the master side out of the shell.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
  const std::string slave = ptsname(master);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened by the leader of a new session: it becomes its controlling terminal.
  posix_spawn_file_actions_addopen(&actions, 0, slave.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The new session is made before the file actions run, which is what makes the shell its leader
  // when it opens the terminal.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  const std::vector<std::string> env = Process::environmentOffBoard();
  std::vector<char*> envp;
  // These pointers lead into env's strings, so env must stay unchanged until the spawn.
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, const_cast<char**>(argv),
                             envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    close(master);
    return run;
  }
  // Until the last of the shell's descriptors on the terminal is closed
  // (EIO); a generous ceiling only against a hang, which ends the shell.
  size_t typed = 0;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // The 30 seconds start anew with each piece of output, so they limit silence and not the whole
    // run.
    if (poll(&p, 1, 30000) <= 0) {
      kill(pid, SIGKILL);
      run.out += "[no output for 30 s]";
      break;
    }
    char buffer[512];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\r') run.out += buffer[i];
    }
    // Searches all output so far, so a text split over two reads is still found. Entries are taken
    // strictly in order, and one read can release several.
    while (typed < typing.size() && run.out.find(typing[typed].first) != std::string::npos) {
      const std::string& keys = typing[typed++].second;
      if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) break;
    }
  }
  close(master);
  int status = 0;
  // A shell ended by a signal, as after the timeout above, leaves status at -1.
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

}  // namespace sim_test
