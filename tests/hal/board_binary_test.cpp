// The board's kestrel-hal (system/xbin/kestrel-hal: no C++ runtime, none of
// the stand-in's controls) as an integrator runs it, here under qemu against
// the ARM build of the platform stand-in, which stands for the board's
// libhardware, liblog and libcutils. The receiver is a pseudo-terminal fed
// with a real capture; the PWM controller's duty attribute is a file the
// test lays out where the module looks for it (qemu's -L prefix comes
// first for every path the program opens). The test hands the stand-in the
// board's properties (ro.hardware, the receiver's path) in a file, since the
// board's kestrel-hal has no --prop. The accelerometer's input device is a
// FIFO the test writes input events into, named as the kernel's evdev would
// by a small preloaded library (evdev_name_shim.cpp).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A generous ceiling against a hang, not a measure: qemu on a busy machine.
constexpr int kCeilingMs = 120000;

std::vector<std::string> captureLines() {
  std::ifstream in(KESTREL_DEMO_CAPTURE);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The sentences only: the capture's notes (#) are no receiver's.
    if (!line.empty() && line[0] == '$') lines.push_back(line + "\r\n");
  }
  return lines;
}

// What the test writes while the program runs: to `fd`, the bytes `next()`
// gives, as fast as the reader takes them.
struct Feed {
  int fd;
  std::function<std::string()> next;
};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  bool exited() const { return WIFEXITED(status); }
  int code() const { return WEXITSTATUS(status); }
};

// The board laid out for one test: qemu's prefix (the ARM C library, the
// PWM controller's duty attribute), the stand-in's properties and the
// receiver's pseudo-terminal.
class BoardBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // On tmpfs: a 32-bit program under qemu on a 64-bit machine cannot read
    // a directory of most other file systems (their 64-bit directory
    // offsets overflow its readdir), and the sensors module lists
    // /dev/input.
    char dir[] = "/dev/shm/kestrel-hal-board-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    ASSERT_EQ(symlink(KESTREL_QEMU_SYSROOT "/lib", (root_ + "/lib").c_str()), 0);
    for (const char* d : {"/sys", "/sys/devices", "/sys/devices/platform", "/sys/devices/platform/pwm-ctrl",
                          "/proc", "/dev", "/dev/input", "/sys/class", "/sys/class/input",
                          "/sys/class/input/event0", "/sys/class/input/event0/device"}) {
      ASSERT_EQ(mkdir((root_ + d).c_str(), 0755), 0) << d;
    }
    std::ofstream(root_ + kDuty) << "0\n";
    // No PWM bring-up: the duty is written straight away.
    std::ofstream(root_ + "/proc/cmdline") << "console=ttyS0\n";
    std::ofstream(root_ + kEnable) << "0\n";
    std::ofstream(root_ + kPollDelay) << "200000000\n";
    ASSERT_EQ(mkfifo((root_ + "/dev/input/event0").c_str(), 0600), 0);
    // Read and write: the module's read-only open does not wait for a
    // writer, and the FIFO never reports a hang-up between its opens.
    input_ = open((root_ + "/dev/input/event0").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(input_, 0);

    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slavePath_ = ptsname(master_);
    // Held open (raw, no echo) so that the receiver's line never hangs up
    // between the module's opens and nothing comes back to the master.
    slave_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave_, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &t), 0);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);

    properties_ = root_ + "/properties";
    std::ofstream(properties_) << "ro.hardware=kestrelm\nro.kernel.android.gps=" << slavePath_ << "\n";
  }

  void TearDown() override {
    if (master_ >= 0) close(master_);
    if (input_ >= 0) close(input_);
    if (slave_ >= 0) close(slave_);
    if (!root_.empty()) {
      const std::string command = "rm -rf '" + root_ + "'";
      if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << root_;
    }
  }

  // The receiver: the capture's sentences, over and over.
  Feed receiver() {
    auto lines = std::make_shared<std::vector<std::string>>(captureLines());
    auto line = std::make_shared<size_t>(0);
    return {master_, [lines, line] {
              const std::string& s = (*lines)[*line];
              *line = (*line + 1) % lines->size();
              return s;
            }};
  }

  // The accelerometer: a sample of 1 g along z, as evdev reports one.
  Feed accelerometer() {
    return {input_, [] {
              std::string bytes;
              const auto add = [&bytes](uint16_t type, uint16_t code, int32_t value) {
                input_event e{};
                e.input_event_sec = 1000;
                e.input_event_usec = 500000;
                e.type = type;
                e.code = code;
                e.value = value;
                bytes.append(reinterpret_cast<const char*>(&e), sizeof e);
              };
              add(EV_ABS, ABS_X, 0);
              add(EV_ABS, ABS_Y, 0);
              add(EV_ABS, ABS_Z, 1000);
              add(EV_SYN, SYN_REPORT, 0);
              return bytes;
            }};
  }

  // Runs the board's kestrel-hal with `args` under qemu (`qemuArgs` before
  // the program). While it runs, writes `feeds`, and calls
  // `onOutput(run, pid)` whenever output came.
  Outcome run(const std::vector<std::string>& args, std::vector<Feed> feeds = {},
          const std::function<void(Outcome&, pid_t)>& onOutput = nullptr,
          const std::vector<std::string>& qemuArgs = {}) {
    Outcome r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return r;
    }
    std::vector<std::string> argv = {KESTREL_QEMU, "-L", root_};
    argv.insert(argv.end(), qemuArgs.begin(), qemuArgs.end());
    argv.push_back(KESTREL_HAL_BOARD_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      setenv("KESTREL_STANDIN_PROPERTIES", properties_.c_str(), 1);
      execvp(cargv[0], cargv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    std::vector<std::string> pending(feeds.size());
    bool outOpen = true, errOpen = true;
    int waitedMs = 0;
    while ((outOpen || errOpen) && waitedMs < kCeilingMs) {
      std::vector<pollfd> fds = {{out[0], static_cast<short>(outOpen ? POLLIN : 0), 0},
                                 {err[0], static_cast<short>(errOpen ? POLLIN : 0), 0}};
      for (const Feed& f : feeds) fds.push_back({f.fd, POLLOUT, 0});
      const int n = poll(fds.data(), fds.size(), 100);
      if (n == 0) waitedMs += 100;
      bool output = false;
      for (int i = 0; i < 2; ++i) {
        if (!fds[i].revents) continue;
        char buffer[4096];
        const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        if (got <= 0) {
          (i == 0 ? outOpen : errOpen) = false;
        } else {
          (i == 0 ? r.out : r.err).append(buffer, static_cast<size_t>(got));
          output = true;
        }
      }
      for (size_t i = 0; i < feeds.size(); ++i) {
        if (!(fds[2 + i].revents & POLLOUT)) continue;
        // The pace matters not: the module reads what comes.
        if (pending[i].empty()) pending[i] = feeds[i].next();
        const ssize_t w = write(feeds[i].fd, pending[i].data(), pending[i].size());
        if (w > 0) pending[i].erase(0, static_cast<size_t>(w));
      }
      if (output && onOutput) onOutput(r, pid);
    }
    if (outOpen || errOpen) {
      ADD_FAILURE() << "kestrel-hal did not end; killing it";
      kill(pid, SIGKILL);
    }
    close(out[0]);
    close(err[0]);
    waitpid(pid, &r.status, 0);
    return r;
  }

  static constexpr const char* kDuty = "/sys/devices/platform/pwm-ctrl/duty0";
  static constexpr const char* kEnable = "/sys/class/input/event0/device/enable";
  static constexpr const char* kPollDelay = "/sys/class/input/event0/device/poll_delay";
  std::string root_;
  std::string properties_;
  std::string slavePath_;
  int master_ = -1;
  int slave_ = -1;
  int input_ = -1;
};

// The first line of a file, up to a NUL (the module writes an attribute's
// value with its terminator, as sysfs takes it).
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text.substr(0, text.find('\0'));
}

TEST_F(BoardBinary, GpsReportsFixesFromTheReceiverUntilTheCountIsReached) {
  const Outcome r = run({"gps", "--count", "3"}, {receiver()});
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.code(), 0) << r.err;
  // Standard error holds the stand-in's log (the board's logcat), nothing
  // of kestrel-hal's own.
  EXPECT_EQ(r.err.find("kestrel-hal:"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("module gps: Kesterel GPS (BRIGHTMOOR)\ncapabilities 0x3 scheduling msb\n"),
            std::string::npos)
      << r.out;
  // Fixes of the capture, each in full (which ones depends on what the
  // module had to drop for a host slowed by qemu).
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\nfix 2014-12-31T03:07:[0-9]{2}\\.000Z lat -37\\.78[0-9]{4} lon 175\\.31[0-9]{4} "
                        "alt [0-9.]+m speed [0-9.]+m/s bearing [0-9.]+ accuracy [0-9.]+m flags 0x1f\n")))
      << r.out;
  // Exactly the fixes asked for: what the module delivers until it is
  // stopped is not shown.
  size_t fixes = 0;
  for (size_t at = 0; (at = r.out.find("\nfix 2014-", at)) != std::string::npos; ++at) ++fixes;
  EXPECT_EQ(fixes, 3u) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nend: count reached; 3 fixes, [0-9]+ satellite reports")))
      << r.out;
}

TEST_F(BoardBinary, GpsServesAGpsdClientTheBoardsFixes) {
  // --json keeps the module's events coming on standard output, which is
  // when the test looks at its client; Ctrl-C ends the run once the client
  // had a fix.
  int client = -1;
  bool interrupted = false;
  std::string received;
  const Outcome r = run({"gps", "--gpsd-listen", "0", "--json"}, {receiver()}, [&](Outcome& run, pid_t pid) {
    std::smatch port;
    if (client < 0 && std::regex_search(run.err, port, std::regex("connect to 127\\.0\\.0\\.1:([0-9]+)\n"))) {
      client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(std::stoi(port[1])));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
      const std::string watch = "?WATCH={\"enable\":true,\"json\":true};\n";
      ASSERT_EQ(send(client, watch.data(), watch.size(), MSG_NOSIGNAL), static_cast<ssize_t>(watch.size()));
    }
    if (client < 0) return;
    char buffer[4096];
    ssize_t got;
    while ((got = recv(client, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      received.append(buffer, static_cast<size_t>(got));
    }
    if (!interrupted && received.find("\"class\":\"TPV\"") != std::string::npos &&
        std::regex_search(received, std::regex("\"class\":\"TPV\",[^\n]*\"mode\":3,[^\n]*\n"))) {
      kill(pid, SIGINT);
      interrupted = true;
    }
  });
  if (client >= 0) {
    // The rest of what the service sent: it closes the connection at the end.
    char buffer[4096];
    ssize_t got;
    while ((got = recv(client, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<size_t>(got));
    close(client);
  }
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_TRUE(interrupted) << "no fix reached the client: " << received;
  EXPECT_EQ(received.rfind("{\"class\":\"VERSION\",", 0), 0u) << received;
  EXPECT_NE(received.find("{\"class\":\"DEVICES\","), std::string::npos) << received;
  // A fix of the capture, whichever the module did not have to drop.
  EXPECT_TRUE(std::regex_search(received, std::regex("\\{\"class\":\"TPV\",\"device\":\"[^\"]+/gps\\.kestrelm\\.so\","
                                                     "\"mode\":3,\"time\":\"2014-12-31T03:07:[0-9.]+Z\","
                                                     "\"lat\":-37\\.78[0-9]+,\"lon\":175\\.31[0-9]+,")))
      << received;
  EXPECT_NE(r.out.find("{\"event\":\"end\",\"reason\":\"interrupted\""), std::string::npos) << r.out;
}

TEST_F(BoardBinary, LightsSetsTheBacklightsDuty) {
  const Outcome r = run({"lights", "backlight", "128"});
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.out,
            "module lights: Kestrel lights Module (Corvane)\nopen backlight: ok\n"
            "set backlight #FF808080 (brightness 128): result 4, duty 491\n");
  EXPECT_EQ(fileText(root_ + kDuty), "491");
}

TEST_F(BoardBinary, SensorsReadsSamplesFromTheAccelerometer) {
  const Outcome r = run({"sensors", "--rate", "10", "--count", "3"}, {accelerometer()}, nullptr,
                    {"-E", "LD_PRELOAD=" KESTREL_EVDEV_SHIM});
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_NE(r.out.find("activate sensor 0: ok\nset_delay sensor 0 to 100000000 ns (10 Hz): ok\n"),
            std::string::npos)
      << r.out;
  size_t samples = 0;
  for (size_t at = 0; (at = r.out.find("accel sensor 0 type 1 t 1000.500000s x 0.0000 y 0.0000 z ", at)) !=
                      std::string::npos;
       ++at) {
    ++samples;
  }
  EXPECT_EQ(samples, 3u) << r.out;
  EXPECT_NE(r.out.find("deactivate sensor 0: ok\nclose: ok\nend: count reached; 3 events\n"), std::string::npos)
      << r.out;
  // What the module asked of the device's attributes: the period, then off.
  EXPECT_EQ(fileText(root_ + kPollDelay), "100000000");
  EXPECT_EQ(fileText(root_ + kEnable), "0");
}

TEST_F(BoardBinary, OffersNoneOfTheStandInsControls) {
  Outcome r = run({"--help"});
  EXPECT_EQ(r.code(), 0);
  for (const char* option : {"--prop", "--module-dir", "--log-level"}) {
    EXPECT_EQ(r.out.find(option), std::string::npos) << option;
  }
  r = run({"gps", "--prop", "ro.hardware=other"});
  EXPECT_EQ(r.code(), 2);
  EXPECT_EQ(r.err, "kestrel-hal: gps: unknown option '--prop'\nTry 'kestrel-hal gps --help'.\n");
}

}  // namespace
