// A small program that pokes the simulated board the way the board's own
// programs do, for kestrel-sim's end-to-end tests.
//
//   sim_probe eeprom-write NODE OFFSET TEXT   write TEXT at OFFSET (one page at most)
//   sim_probe eeprom-write-nostart NODE OFFSET TEXT
//                                             the same as two messages joined with
//                                             I2C_M_NOSTART; prints the error if refused
//   sim_probe eeprom-read NODE OFFSET LEN     print LEN bytes from OFFSET
//   sim_probe tty-lines PATH MS               print what arrives on PATH for MS ms (raw line)
//   sim_probe tty-read PATH MS                the same with the line as it is, until MS ms
//                                             pass or the line ends ("[line ended]" then)
//   sim_probe tty-hold PATH MS                open PATH, read nothing for MS ms
//   sim_probe signals                         print "ignored: ..." and "blocked: ..."
//                                             (signal numbers, or "none"), then the
//                                             kernel's SigIgn and SigBlk lines
//   sim_probe ignoring-all PROGRAM [ARG]...   run PROGRAM with every signal ignored
//   sim_probe terminal                        print "<own|init's|parent's|outer> group,
//                                             <foreground|background>, <own|parent's>
//                                             session" (init's: the group PID 1 leads;
//                                             outer: one whose leader it cannot see)
//   sim_probe linger [deaf]                   print "pid N", then wait for ever (deaf:
//                                             SIGTERM ignored)
//   sim_probe stop-self                       print "stopping", stop (SIGTSTP, as Ctrl-Z
//                                             does), then print "resumed" once continued
//   sim_probe daemon [setsid] [deaf]          start a process that lives on (two forks
//                                             away; setsid: in a session of its own),
//                                             print "pid N" once it runs, and exit when
//                                             standard input ends
//   sim_probe accel PERIOD_NS MS              enable the sensor, read MS ms, print
//                                             "samples N first X Y Z"
//   sim_probe modules                         load both PWM modules, write duty0, unload
//   sim_probe zombie-leader [child] [setsid] [deaf]
//                                             end the main thread (pthread_exit) while
//                                             another runs and prints "pid N" (child: in a
//                                             child, the probe exiting once it runs and
//                                             standard input has ended;
//                                             setsid: the child in a session of its own;
//                                             deaf: SIGTERM ignored)
//   sim_probe fork-chain LOCK [wait]          hold a shared lock on the file LOCK (its
//                                             process group written in it), then fork and
//                                             exit, the child doing the same, for ever:
//                                             the lock is free once no link is left (wait:
//                                             the probe starts the chain in a child, prints
//                                             "chain started" and waits)
//   sim_probe setsid                          print "setsid: ok" or "setsid: " + the error
//   sim_probe read-line                       print "waiting", read a line from standard
//                                             input and print "read: " + the line
//   sim_probe confined UID MAX PROGRAM [ARG]...
//                                             run PROGRAM as UID in a user namespace of
//                                             its own (every id mapped to itself) whose
//                                             max_user_namespaces is MAX
//   sim_probe mark=TEXT MODE [ARG]...         MODE as above; TEXT only marks the process
//                                             (and its children) for a test to find
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/input.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kEeprom = 0x50;

long long nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

int eepromWrite(const char* node, unsigned offset, const std::string& text, bool nostart) {
  const int fd = open(node, O_RDWR);
  if (fd < 0 || ioctl(fd, I2C_SLAVE, kEeprom) != 0) return 1;
  std::vector<uint8_t> bytes{static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)};
  bytes.insert(bytes.end(), text.begin(), text.end());
  i2c_msg msgs[2] = {{kEeprom, 0, static_cast<uint16_t>(bytes.size()), bytes.data()}, {}};
  if (nostart) {
    msgs[0].len = 2;
    msgs[1] = {kEeprom, I2C_M_NOSTART, static_cast<uint16_t>(text.size()), bytes.data() + 2};
  }
  i2c_rdwr_ioctl_data rdwr{msgs, nostart ? 2u : 1u};
  const int rc = ioctl(fd, I2C_RDWR, &rdwr);
  if (rc < 0) printf("I2C_RDWR: %s\n", strerror(errno));
  close(fd);
  return rc == static_cast<int>(rdwr.nmsgs) ? 0 : 1;
}

int eepromRead(const char* node, unsigned offset, unsigned len) {
  const int fd = open(node, O_RDWR);
  if (fd < 0) return 1;
  uint8_t addr[2] = {static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)};
  std::vector<uint8_t> data(len);
  i2c_msg msgs[2] = {{kEeprom, 0, 2, addr},
                     {kEeprom, I2C_M_RD, static_cast<uint16_t>(len), data.data()}};
  i2c_rdwr_ioctl_data rdwr{msgs, 2};
  const int rc = ioctl(fd, I2C_RDWR, &rdwr);
  close(fd);
  if (rc != 2) return 1;
  fwrite(data.data(), 1, data.size(), stdout);
  return 0;
}

int ttyLines(const char* path, int ms) {
  const int fd = open(path, O_RDONLY | O_NOCTTY);
  if (fd < 0) return 1;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  tcflush(fd, TCIFLUSH);  // what queued before the line was raw
  const long long end = nowMs() + ms;
  for (long long left; (left = end - nowMs()) > 0;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[512];
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) break;
    fwrite(buf, 1, static_cast<size_t>(r), stdout);
  }
  close(fd);
  return 0;
}

int ttyRead(const char* path, int ms) {
  const int fd = open(path, O_RDONLY | O_NOCTTY);
  if (fd < 0) return 1;
  const long long end = nowMs() + ms;
  for (long long left; (left = end - nowMs()) > 0;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[512];
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) {
      printf("[line ended]\n");
      break;
    }
    fwrite(buf, 1, static_cast<size_t>(r), stdout);
  }
  close(fd);
  return 0;
}

int ttyHold(const char* path, int ms) {
  const int fd = open(path, O_RDONLY | O_NOCTTY);
  if (fd < 0) return 1;
  usleep(static_cast<useconds_t>(ms) * 1000);
  close(fd);
  return 0;
}

// The kernel's sigaction record, all zero but the handler (the C
// library's sigaction refuses its own two signals, 32 and 33).
long rawSigaction(int signal, void (*handler)(int)) {
  unsigned long action[8] = {};
  action[0] = reinterpret_cast<unsigned long>(handler);
  return syscall(SYS_rt_sigaction, signal, action, nullptr, 8);
}

int signalsFromTheKernel() {
  FILE* status = fopen("/proc/self/status", "r");
  if (status == nullptr) return 1;
  char line[256];
  while (fgets(line, sizeof line, status) != nullptr) {
    if (strncmp(line, "SigIgn:", 7) == 0 || strncmp(line, "SigBlk:", 7) == 0) fputs(line, stdout);
  }
  fclose(status);
  return 0;
}

// The signals this program can set whose action is "ignore", and those
// blocked. (The C library's own two signals cannot be set and are left out.)
int signals() {
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  std::string ignored, held;
  for (int s = 1; s < NSIG; ++s) {
    struct sigaction action {};
    if (sigaction(s, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      ignored += " " + std::to_string(s);
    }
    if (sigismember(&blocked, s) == 1) held += " " + std::to_string(s);
  }
  printf("ignored:%s\nblocked:%s\n", ignored.empty() ? " none" : ignored.c_str(),
         held.empty() ? " none" : held.c_str());
  return signalsFromTheKernel();
}

int ignoringAll(char** argv) {
  for (int s = 1; s <= 64; ++s) {
    if (s != SIGKILL && s != SIGSTOP) rawSigaction(s, SIG_IGN);
  }
  execv(argv[0], argv);
  perror(argv[0]);
  return 127;
}

int terminal() {
  // A group whose leader is outside this PID namespace shows as 0.
  const pid_t group = getpgrp();
  const char* whose = group == getpid()               ? "own"
                      : group == 1                    ? "init's"
                      : group == 0                    ? "outer"
                      : group == getpgid(getppid())   ? "parent's"
                                                      : "other";
  printf("%s group, %s, %s session\n", whose,
         tcgetpgrp(0) == group ? "foreground" : "background",
         getsid(0) == getsid(getppid()) ? "parent's" : "own");
  return 0;
}

[[noreturn]] void lingerForEver(bool deaf) {
  if (deaf) signal(SIGTERM, SIG_IGN);
  printf("pid %d\n", static_cast<int>(getpid()));
  fflush(stdout);
  for (;;) pause();
}

// Waits until the process that runs it has `ready` closed, then until
// standard input ends (the test has seen what was printed).
int exitWhenSeen(int ready) {
  char byte;
  while (read(ready, &byte, 1) > 0) {
  }
  while (read(0, &byte, 1) > 0) {
  }
  return 0;
}

int daemon(bool setsid, bool deaf) {
  int ready[2];
  if (pipe(ready) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    if (setsid && ::setsid() < 0) _exit(1);
    const pid_t grandchild = fork();
    if (grandchild < 0) _exit(1);
    if (grandchild > 0) _exit(0);
    if (deaf) signal(SIGTERM, SIG_IGN);
    printf("pid %d\n", static_cast<int>(getpid()));
    fflush(stdout);
    close(ready[0]);
    close(ready[1]);  // the parent's read ends: the grandchild runs
    for (;;) pause();
  }
  close(ready[1]);
  return exitWhenSeen(ready[0]);
}

bool writeAttribute(const char* path, const std::string& text) {
  const int fd = open(path, O_RDWR);
  if (fd < 0) return false;
  const bool ok = write(fd, text.c_str(), text.size() + 1) == static_cast<ssize_t>(text.size() + 1);
  close(fd);
  return ok;
}

int accel(const char* periodNs, int ms) {
  const int fd = open("/dev/input/event3", O_RDONLY);
  if (fd < 0) return 1;
  if (!writeAttribute("/sys/class/input/event3/device/poll_delay", periodNs) ||
      !writeAttribute("/sys/class/input/event3/device/enable", "1")) {
    return 1;
  }
  int samples = 0;
  int first[3] = {0, 0, 0};
  int current[3] = {0, 0, 0};
  const long long end = nowMs() + ms;
  for (long long left; (left = end - nowMs()) > 0;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    input_event e;
    if (read(fd, &e, sizeof e) != sizeof e) break;
    if (e.type == EV_ABS && e.code <= ABS_Z) current[e.code] = e.value;
    if (e.type == EV_SYN && e.code == SYN_REPORT) {
      if (samples++ == 0) memcpy(first, current, sizeof first);
    }
  }
  writeAttribute("/sys/class/input/event3/device/enable", "0");
  close(fd);
  printf("samples %d first %d %d %d\n", samples, first[0], first[1], first[2]);
  return 0;
}

// A thread that prints the process's pid, tells `ready` and waits for ever.
void* lingeringThread(void* ready) {
  printf("pid %d\n", static_cast<int>(getpid()));
  fflush(stdout);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(ready));
  close(fd);
  for (;;) pause();
}

// The main thread ends; the process lives on in another.
[[noreturn]] void endMainThread(bool deaf, int ready) {
  if (deaf) signal(SIGTERM, SIG_IGN);
  pthread_t thread;
  pthread_create(&thread, nullptr, lingeringThread, reinterpret_cast<void*>(static_cast<intptr_t>(ready)));
  pthread_exit(nullptr);
}

int zombieLeader(bool child, bool setsid, bool deaf) {
  int ready[2];
  if (pipe(ready) != 0) return 1;
  if (!child) {
    close(ready[0]);
    endMainThread(deaf, ready[1]);
  }
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    close(ready[0]);
    if (setsid && ::setsid() < 0) _exit(1);
    endMainThread(deaf, ready[1]);
  }
  close(ready[1]);
  return exitWhenSeen(ready[0]);
}

[[noreturn]] void forkAndExitForEver() {
  for (;;) {
    const pid_t pid = fork();
    if (pid > 0) _exit(0);
    if (pid < 0) usleep(1000);
  }
}

int forkChain(const char* lock, bool wait) {
  // Every link inherits the open file, and with it the lock.
  const int fd = open(lock, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || flock(fd, LOCK_SH) != 0) return 1;
  const std::string group = std::to_string(getpgrp()) + "\n";
  if (write(fd, group.data(), group.size()) != static_cast<ssize_t>(group.size())) return 1;
  if (!wait) forkAndExitForEver();
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) forkAndExitForEver();
  printf("chain started\n");
  fflush(stdout);
  for (;;) pause();
}

bool writeText(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

int confined(uid_t uid, const char* maxUserNamespaces, char** argv) {
  int sync[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sync) != 0) return 1;
  const pid_t pid = fork();
  if (pid < 0) return 1;
  char byte = 0;
  if (pid == 0) {
    close(sync[0]);
    if (unshare(CLONE_NEWUSER) != 0) {
      perror("sim_probe: unshare");
      _exit(1);
    }
    if (write(sync[1], &byte, 1) != 1 || read(sync[1], &byte, 1) != 1) _exit(1);
    if (!writeText("/proc/sys/user/max_user_namespaces", maxUserNamespaces) ||
        setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      perror("sim_probe: confining");
      _exit(1);
    }
    execv(argv[0], argv);
    perror(argv[0]);
    _exit(127);
  }
  close(sync[1]);
  if (read(sync[0], &byte, 1) != 1) return 1;
  const std::string proc = "/proc/" + std::to_string(pid) + "/";
  if (!writeText(proc + "uid_map", "0 0 4294967295\n") ||
      !writeText(proc + "gid_map", "0 0 4294967295\n") || write(sync[0], &byte, 1) != 1) {
    perror("sim_probe: mapping");
    return 1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

long loadModule(const char* path) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  struct stat st;
  fstat(fd, &st);
  std::vector<char> image(static_cast<size_t>(st.st_size));
  const ssize_t got = read(fd, image.data(), image.size());
  close(fd);
  if (got != st.st_size) return -1;
  return syscall(SYS_init_module, image.data(), image.size(), "");
}

int modules() {
  if (loadModule("/system/lib/modules/pwm-tessel.ko") != 0) return 1;
  if (loadModule("/system/lib/modules/pwm-ctrl.ko") != 0) return 2;
  const int fd = open("/sys/devices/platform/pwm-ctrl/duty0", O_RDWR);
  if (fd < 0 || write(fd, "5\n", 2) != 2) return 3;
  close(fd);
  if (syscall(SYS_delete_module, "pwm_tessel", O_NONBLOCK) != 0) return 4;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strncmp(argv[1], "mark=", 5) == 0) {
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  const std::string cmd = argc > 1 ? argv[1] : "";
  if ((cmd == "eeprom-write" || cmd == "eeprom-write-nostart") && argc == 5) {
    return eepromWrite(argv[2], strtoul(argv[3], nullptr, 0), argv[4], cmd != "eeprom-write");
  }
  if (cmd == "eeprom-read" && argc == 5) {
    return eepromRead(argv[2], strtoul(argv[3], nullptr, 0), strtoul(argv[4], nullptr, 0));
  }
  if (cmd == "tty-lines" && argc == 4) return ttyLines(argv[2], atoi(argv[3]));
  if (cmd == "tty-read" && argc == 4) return ttyRead(argv[2], atoi(argv[3]));
  if (cmd == "tty-hold" && argc == 4) return ttyHold(argv[2], atoi(argv[3]));
  if (cmd == "signals" && argc == 2) return signals();
  if (cmd == "accel" && argc == 4) return accel(argv[2], atoi(argv[3]));
  if (cmd == "modules" && argc == 2) return modules();
  if (cmd == "ignoring-all" && argc > 2) return ignoringAll(argv + 2);
  if (cmd == "terminal" && argc == 2) return terminal();
  if (cmd == "stop-self" && argc == 2) {
    printf("stopping\n");
    fflush(stdout);
    raise(SIGTSTP);
    printf("resumed\n");
    return 0;
  }
  if (cmd == "linger" && argc <= 3) lingerForEver(argc == 3 && std::string(argv[2]) == "deaf");
  if (cmd == "zombie-leader") {
    bool child = false, setsid = false, deaf = false;
    for (int i = 2; i < argc; ++i) {
      child = child || std::string(argv[i]) == "child";
      setsid = setsid || std::string(argv[i]) == "setsid";
      deaf = deaf || std::string(argv[i]) == "deaf";
    }
    return zombieLeader(child, setsid, deaf);
  }
  if (cmd == "fork-chain" && (argc == 3 || argc == 4)) return forkChain(argv[2], argc == 4);
  if (cmd == "setsid" && argc == 2) {
    printf("setsid: %s\n", setsid() < 0 ? strerror(errno) : "ok");
    return 0;
  }
  if (cmd == "read-line" && argc == 2) {
    printf("waiting\n");
    fflush(stdout);
    char line[256];
    if (fgets(line, sizeof line, stdin) == nullptr) return 1;
    printf("read: %s", line);
    return 0;
  }
  if (cmd == "confined" && argc > 4) {
    return confined(static_cast<uid_t>(strtoul(argv[2], nullptr, 10)), argv[3], argv + 4);
  }
  if (cmd == "daemon") {
    bool setsid = false, deaf = false;
    for (int i = 2; i < argc; ++i) {
      setsid = setsid || std::string(argv[i]) == "setsid";
      deaf = deaf || std::string(argv[i]) == "deaf";
    }
    return daemon(setsid, deaf);
  }
  fprintf(stderr, "sim_probe: bad arguments\n");
  return 2;
}
