// kestrel-sim's namespaces, end to end: nothing the command starts
// outlives the board, however it tries; the command sees the board's /dev,
// /sys and /proc, never this machine's, even without the preload; root on
// the board reaches nothing of this machine's; a signal to kestrel-sim ends
// the board in order; and where no namespaces can be had, it says so and
// still ends what the command left. No run leaves a process or a
// directory behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/testbed.h"
#include "tests/testbed/sim_support.h"

namespace {

using sim_test::hostPid;
using sim_test::Leftovers;
using sim_test::printedPids;
using sim_test::sim;
using testbed::Millis;
using testbed::Process;

constexpr Millis kRunCeiling{20000};
const std::string kProbe = SIM_PROBE_PATH;
// What nobody owns, for runs without privileges.
constexpr const char* kUnprivilegedUid = "65534";

// `args` with every "@mark" replaced by the run's mark.
std::vector<std::string> marked(std::vector<std::string> args, const Leftovers& run) {
  for (std::string& a : args) {
    for (size_t at; (at = a.find("@mark")) != std::string::npos;) a.replace(at, 5, run.mark());
  }
  return args;
}

std::unique_ptr<Process> startSim(std::vector<std::string> args, const Leftovers& run) {
  args.insert(args.begin(), KESTREL_SIM_PATH);
  return Process::start(args, run.env());
}

// The host's pid of the process a run printed as "pid N" (N its pid on the
// board), looked up while it runs.
pid_t printedHostPid(Process& p) {
  if (!p.waitForOutput("pid ", kRunCeiling)) return 0;
  const std::vector<pid_t> pids = printedPids(p.out());
  return pids.size() == 1 ? hostPid(pids[0], p.pid()) : 0;
}

TEST(KestrelSimNamespaces, EndsEverythingTheCommandLeavesRunning) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* endedBy;  // the summary's words for the process left running
  };
  // The timeouts leave the test the time to find, while they run, the pids
  // the processes print.
  const Case cases[] = {
      {"a child of a command that ran past its time",
       {"--timeout", "2", "--", "sh", "-c", kProbe + " @mark linger; exit 0", "@mark"}, 124,
       "by SIGTERM"},
      {"a child of a shell that ran past its time",
       {"--timeout", "2", "--", "sh", "-c", "sleep 30 & echo pid $!; wait", "@mark"}, 124, ""},
      {"a daemon that forked twice", {"--", kProbe, "@mark", "daemon"}, 0, "by SIGTERM"},
      {"a daemon in a session of its own, deaf to SIGTERM",
       {"--", kProbe, "@mark", "daemon", "setsid", "deaf"}, 0, "by SIGKILL"},
      {"a command whose main thread ended while another runs, past its time",
       {"--timeout", "2", "--", kProbe, "@mark", "zombie-leader"}, 124, "by SIGTERM"},
      {"a child whose main thread ended while another runs",
       {"--", kProbe, "@mark", "zombie-leader", "child"}, 0, "by SIGTERM"},
      {"a daemon in a session of its own whose main thread ended",
       {"--", kProbe, "@mark", "zombie-leader", "child", "setsid"}, 0, "by SIGTERM"},
      {"a child deaf to SIGTERM whose main thread ended",
       {"--", kProbe, "@mark", "zombie-leader", "child", "deaf"}, 0, "by SIGKILL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Leftovers run;
    auto p = startSim(marked(c.args, run), run);
    ASSERT_TRUE(p);
    const pid_t pid = printedHostPid(*p);
    const auto r = p->wait(kRunCeiling);
    EXPECT_EQ(r.status, c.status) << r.err;
    ASSERT_GT(pid, 0) << r.out;
    // kestrel-sim has ended it, and named it by this machine's pid.
    EXPECT_NE(kill(pid, 0), 0) << "pid " << pid << " outlived the board";
    if (c.endedBy[0] != '\0') {
      EXPECT_NE(r.err.find("    sim_probe (pid " + std::to_string(pid) + ") " + c.endedBy + "\n"),
                std::string::npos)
          << r.err;
    }
    EXPECT_EQ(run.left(), "");
  }
  Leftovers run;
  const auto r = sim({"--", "true"}, kRunCeiling, run.env());
  EXPECT_NE(r.err.find("  processes ended by kestrel-sim: none\n"), std::string::npos) << r.err;
  EXPECT_EQ(run.left(), "");
}

// Whether a process still holds a lock on `path` (a fork chain's, see
// sim_probe); if so, its process group (written in the file) is ended, as a
// chain outruns a signal to each of its links.
bool chainLeft(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = false;
  for (int round = 0; round < 50 && flock(fd, LOCK_EX | LOCK_NB) != 0; ++round) {
    held = true;
    char text[32] = "";
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    const pid_t group = n > 0 ? static_cast<pid_t>(atoi(text)) : 0;
    if (group > 1 && group != getpgrp()) kill(-group, SIGKILL);
    usleep(100000);
  }
  close(fd);
  return held;
}

TEST(KestrelSimNamespaces, AChainOfForksIsEndedWhole) {
  // Each process forks and exits at once: a scan of the processes can
  // always miss the newest; the end of the namespace cannot.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const std::string lock = sim_test::tempPath("fork-chain.lock");
  const Case cases[] = {
      {"the command itself forking on", {"--", kProbe, "@mark", "fork-chain", lock}, 0},
      {"a chain below a command that ran past its time",
       {"--timeout", "1", "--", kProbe, "@mark", "fork-chain", lock, "wait"}, 124},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Leftovers run;
    const auto r = sim(marked(c.args, run), kRunCeiling, run.env());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_FALSE(chainLeft(lock)) << "the chain outlived the board";
    EXPECT_EQ(run.left(), "");
  }
  unlink(lock.c_str());
}

TEST(KestrelSimNamespaces, AProgramWithoutThePreloadSeesTheBoard) {
  // The board's /proc/cmdline, /sys/class and /dev, and for a request the
  // board answers through the preload, the kernel's answer to a terminal:
  // never this machine's files or devices.
  const std::string expected =
      "cmdline: console=ttyS0 kestrelm.test=view\n"
      "/sys/class: i2c-dev input tty\n"
      "/dev: fd full i2c-1 i2c-2 input null ptmx pts random shm stderr stdin stdout tty ttyGPS "
      "urandom zero\n"
      "/dev/i2c-1: Inappropriate ioctl for device\n";
  struct Case {
    const char* name;
    std::vector<std::string> command;
  };
  const Case cases[] = {
      {"a static program", {STATIC_PROBE_PATH}},
      {"a program run with the environment cleared", {"env", "-i", VIEW_PROBE_PATH}},
      {"a program run without LD_PRELOAD", {"env", "-u", "LD_PRELOAD", VIEW_PROBE_PATH}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Leftovers run;
    std::vector<std::string> args = {"--quiet", "--cmdline", "console=ttyS0 kestrelm.test=view",
                                     "--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const auto r = sim(args, kRunCeiling, run.env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(run.left(), "");
  }
}

TEST(KestrelSimNamespaces, RootOnTheBoardReachesNothingOfThisMachine) {
  // Each attempt prints a line only when it succeeds. A node made, sysfs
  // mounted again (in namespaces of the command's own too) or a kernel
  // setting written would reach this machine's devices and kernel.
  Leftovers run;
  const std::string d = run.tmpDir();
  const std::string script =
      "mknod " + d + "/node c 1 3 2>/dev/null && echo made a device node; "
      "mount -t sysfs sysfs " + d + " 2>/dev/null && echo mounted sysfs && umount " + d + "; "
      "unshare --net --mount sh -c 'mount -t sysfs sysfs " + d + "' 2>/dev/null && "
      "echo mounted sysfs in namespaces of its own; "
      "unshare --pid --fork --mount-proc true 2>/dev/null && echo mounted a proc of its own; "
      "v=$(cat /proc/sys/vm/swappiness); "
      "(echo $v > /proc/sys/vm/swappiness) 2>/dev/null && echo wrote a kernel setting; "
      "echo done";
  const auto r = sim({"--quiet", "--", "sh", "-c", script, run.mark()}, kRunCeiling, run.env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "done\n");
  unlink((d + "/node").c_str());
  EXPECT_EQ(run.left(), "");
}

// Waits until the bench directory of a run whose TMPDIR is `dir` appears
// (umockdev's "umockdev.XXXXXX"; a sanitizer runtime may put a file of its
// own there first). False after a generous ceiling.
class BenchDirectory {
 public:
  explicit BenchDirectory(const std::string& dir)
      : fd_(inotify_init1(IN_CLOEXEC)), watch_(inotify_add_watch(fd_, dir.c_str(), IN_CREATE)) {}
  ~BenchDirectory() { close(fd_); }
  bool wait() {
    const auto end = std::chrono::steady_clock::now() + kRunCeiling;
    while (watch_ >= 0) {
      const auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      alignas(inotify_event) char events[4096];
      const ssize_t n = read(fd_, events, sizeof events);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        if (e->len > 0 && std::string(e->name).rfind("umockdev.", 0) == 0) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return false;
  }

 private:
  int fd_, watch_;
};

TEST(KestrelSimNamespaces, ASignalEndsTheBoardInOrder) {
  // The command gets the signal, everything on the board ends, the board
  // goes away, and kestrel-sim exits with the command's status: a signal it
  // does not expect, or one sent before it could handle any, ends nothing
  // out of order.
  struct Case {
    const char* name;
    int signal;
    bool whileRunning;  // else as soon as the board's directory exists
  };
  const Case cases[] = {
      {"SIGUSR1 while the command runs", SIGUSR1, true},
      {"SIGPIPE while the command runs", SIGPIPE, true},
      {"SIGTERM as the board is being built", SIGTERM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Leftovers run;
    BenchDirectory bench(run.tmpDir());
    auto p = startSim({"--", kProbe, run.mark(), "linger"}, run);
    ASSERT_TRUE(p);
    pid_t pid = 0;
    if (c.whileRunning) {
      pid = printedHostPid(*p);
      ASSERT_GT(pid, 0) << p->out() << p->err();
    } else {
      ASSERT_TRUE(bench.wait());
    }
    p->kill(c.signal);
    const auto r = p->wait(kRunCeiling);
    EXPECT_TRUE(r.exited()) << "ended by signal " << r.termSignal;
    EXPECT_EQ(r.status, 128 + c.signal) << r.err;
    if (pid > 0) {
      EXPECT_NE(kill(pid, 0), 0) << "pid " << pid << " outlived the board";
    }
    EXPECT_EQ(run.left(), "");
  }
}

TEST(KestrelSimNamespaces, TheCommandMayLeaveForASessionOfItsOwn) {
  // As under timeout(1) or sh -c: the command leads no process group.
  Leftovers run;
  const auto r = sim({"--quiet", "--", kProbe, run.mark(), "setsid"}, kRunCeiling, run.env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "setsid: ok\n");
  EXPECT_EQ(run.left(), "");
}

TEST(KestrelSimNamespaces, AUserWithoutPrivilegesGetsTheBoardOrIsToldWhatIsLost) {
  // A user without privileges, in a user namespace of its own: where user
  // namespaces may be made, the board's view as for root; where none may
  // (max_user_namespaces 0), one line says what is lost, and the scan of
  // /proc still ends a process whose main thread has ended.
  struct Case {
    const char* name;
    const char* maxUserNamespaces;
    std::vector<std::string> command;
    std::string out;        // what the command prints ("pid" lines left out)
    bool toldWhatIsLost;
  };
  const Case cases[] = {
      {"user namespaces to be had",
       "1000",
       {STATIC_PROBE_PATH},
       "cmdline: console=ttyS0,115200 androidboot.hardware=kestrelm\n"
       "/sys/class: i2c-dev input tty\n"
       "/dev: fd full i2c-1 i2c-2 input null ptmx pts random shm stderr stdin stdout tty ttyGPS "
       "urandom zero\n"
       "/dev/i2c-1: Inappropriate ioctl for device\n",
       false},
      {"none to be had", "0", {kProbe, "@mark", "zombie-leader", "child"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Leftovers run;
    std::vector<std::string> args = {kProbe, "confined", kUnprivilegedUid, c.maxUserNamespaces,
                                     KESTREL_SIM_PATH, "--"};
    const std::vector<std::string> command = marked(c.command, run);
    args.insert(args.end(), command.begin(), command.end());
    auto p = Process::start(args, run.env());
    ASSERT_TRUE(p);
    const auto r = p->wait(kRunCeiling);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out;
    for (size_t at = 0, end; at < r.out.size(); at = end + 1) {
      end = r.out.find('\n', at);
      if (end == std::string::npos) end = r.out.size();
      if (r.out.compare(at, 4, "pid ") != 0) out += r.out.substr(at, end - at + 1);
    }
    EXPECT_EQ(out, c.out);
    const size_t told = r.err.find("kestrel-sim: no namespaces here (");
    EXPECT_EQ(told != std::string::npos, c.toldWhatIsLost) << r.err;
    if (c.toldWhatIsLost) {
      EXPECT_EQ(r.err.find('\n', told), r.err.find("kestrel-sim: what the board saw") - 1)
          << "one line: " << r.err;
      EXPECT_NE(r.err.find("processes ended by kestrel-sim: 1\n    sim_probe (pid "),
                std::string::npos)
          << r.err;
    }
    EXPECT_EQ(run.left(), "");
  }
}

}  // namespace
