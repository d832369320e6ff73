// Navigation on the simulated board: the receiver's terminal at /dev/ttyGPS
// or the device named by the property, its line set-up, the reader thread
// from start to stop, and real captures replayed end to end to the host.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/log.h"
#include "host/properties.h"
#include "host/standin/standin.h"
#include "testbed/testbed.h"
#include "tests/gps/gps_host.h"
#include "tests/support/log_recorder.h"

namespace gps_test {
namespace {

using std::chrono::milliseconds;
using Texts = std::vector<std::string>;

constexpr char kProperty[] = "ro.kernel.android.gps";

// The module's reader threads (the module names them "gps_reader"), and all
// the other threads of the process.
size_t threadCount(bool others = false) {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    n += (name == "gps_reader") != others;
  }
  closedir(d);
  return n;
}

// Descriptors of one kind: "pts" (terminals), "anon_inode:[eventpoll]",
// "anon_inode:[eventfd]".
size_t descriptorCount(const std::string& kind) {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
    const std::string t = target;
    n += kind == "pts" ? t.rfind("/dev/pts/", 0) == 0 : t == kind;
  }
  closedir(d);
  return n;
}

// Waits until the process has `n` reader threads. A thread's entry leaves
// /proc/self/task only once the kernel has released the task, which can be a
// moment after pthread_join has returned (the join wakes on the thread's
// cleared id, before the task is gone), and a moment after a thread that
// ended on its own has left its loop: a count taken right after a stop may
// still include the reader that stop joined.
bool waitForThreads(size_t n, milliseconds timeout = milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (threadCount() != n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// A local socket's file: it exists, but opening it fails with ENXIO.
void bindSocket(const std::string& hostPath) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(hostPath.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, hostPath.c_str(), hostPath.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  close(fd);
}

std::vector<GpsStatusValue> statuses(const GpsHost& host) {
  std::vector<GpsStatusValue> out;
  for (const Delivery& d : host.deliveries(Delivery::Status)) out.push_back(d.status.status);
  return out;
}

std::string readCapture(const std::string& name) {
  std::ifstream in(std::string(NMEA_DATA_DIR) + "/" + name, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

class GpsPort : public ::testing::Test {
 protected:
  GpsPort() { standin::clear_properties(); }
  void SetUp() override {
    ASSERT_NE(host_.gps(), nullptr);
    ASSERT_EQ(host_.init(), 0);
    ASSERT_TRUE(host_.waitForCount(Delivery::Nmea, 1));
    host_.clearDeliveries();
    log_.clear();
  }
  void TearDown() override {
    if (host_.gps()) host_.gps()->stop();
  }
  // Line settings of a board terminal, set from the test's own descriptor.
  static void setLine(const std::string& path, const std::function<void(termios&)>& change) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    change(t);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    close(fd);
  }
  // One start and stop, so that whatever the board itself sets up on the
  // first open of a device is in place before threads and descriptors are
  // counted; its statuses are forgotten.
  void warmUp() {
    ASSERT_EQ(host_.gps()->start(), 0);
    ASSERT_EQ(host_.gps()->stop(), 0);
    ASSERT_TRUE(host_.waitForCount(Delivery::Status, 3));
    ASSERT_TRUE(waitForThreads(0)) << "the reader that stop joined is still listed";
    host_.clearDeliveries();
  }
  bool successLogged(const std::string& path, const std::string& speed) {
    return log_.contains(ANDROID_LOG_DEBUG, kTag,
                         "Success to open GPS from " + path + " (baudrate=" + speed + ")");
  }

  testbed::Board board_;
  kestrel_test::LogRecorder log_;
  GpsHost host_;
};

bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// ---------------------------------------------------------------------------
// Opening the receiver
// ---------------------------------------------------------------------------

TEST_F(GpsPort, TtyGpsIsUsedAsItIsSetUpAndItsSpeedIsNamed) {
  board_.gpsReceiver();
  struct Case {
    speed_t speed;
    const char* name;
  };
  const Case cases[] = {{B2400, "2400"},       {B4800, "4800"},      {B9600, "9600"},
                        {B115200, "115200"},   {B19200, "unknown"},  {B57600, "unknown"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setLine("/dev/ttyGPS", [&](termios& t) {
      cfsetspeed(&t, c.speed);
      t.c_iflag |= ICRNL;  // settings the module must leave alone
      t.c_lflag |= ICANON;
    });
    const std::optional<termios> before = board_.terminal().settings();
    ASSERT_TRUE(before);
    host_.clearDeliveries();
    log_.clear();
    EXPECT_EQ(host_.gps()->start(), 0);
    EXPECT_TRUE(successLogged("/dev/ttyGPS", c.name));
    const std::optional<termios> after = board_.terminal().settings();
    ASSERT_TRUE(after);
    EXPECT_TRUE(sameSettings(*before, *after)) << "the settings of /dev/ttyGPS were changed";
    EXPECT_EQ(host_.gps()->stop(), 0);
    ASSERT_TRUE(host_.waitForCount(Delivery::Status, 3));
    EXPECT_EQ(statuses(host_), (std::vector<GpsStatusValue>{GPS_STATUS_ENGINE_ON, GPS_STATUS_SESSION_BEGIN,
                                                           GPS_STATUS_SESSION_END}));
  }
}

TEST_F(GpsPort, APropertyDeviceThatIsATerminalBecomesARaw9600BaudLine) {
  struct Case {
    const char* property;  // nullptr: unset
    const char* path;
  };
  const Case cases[] = {{nullptr, "/dev/ttyACM0"}, {"/dev/ttyUSB3", "/dev/ttyUSB3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    board_.gpsReceiver(c.path);
    if (c.property) {
      ASSERT_EQ(property_set(kProperty, c.property), 0);
    }
    // A line as a getty might leave it: translations, echo, canonical input.
    setLine(c.path, [](termios& t) {
      cfsetspeed(&t, B115200);
      t.c_oflag |= OPOST | ONLCR;
      t.c_iflag |= INLCR | ICRNL | IXON;
      t.c_iflag &= ~static_cast<tcflag_t>(IGNCR | IXOFF);
      t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
      t.c_cflag |= CS8 | CREAD | HUPCL;
    });
    const termios before = *board_.terminal(c.path).settings();
    log_.clear();
    host_.clearDeliveries();
    ASSERT_EQ(host_.gps()->start(), 0);
    EXPECT_TRUE(successLogged(c.path, "9600"));
    const termios after = *board_.terminal(c.path).settings();

    termios expected = before;
    expected.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    expected.c_iflag &= ~static_cast<tcflag_t>(INLCR | ICRNL);
    expected.c_iflag |= IGNCR | IXOFF;
    expected.c_cflag = (expected.c_cflag & ~static_cast<tcflag_t>(CBAUD)) | B9600;
    expected.c_lflag = 0;
    EXPECT_EQ(after.c_iflag, expected.c_iflag);
    EXPECT_EQ(after.c_oflag, expected.c_oflag);
    EXPECT_EQ(after.c_cflag, expected.c_cflag);
    EXPECT_EQ(after.c_lflag, 0u);
    EXPECT_EQ(memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);

    // The set-up line carries sentences: CR is ignored, LF ends each line.
    ASSERT_TRUE(board_.terminal(c.path).write("$GPXYZ,raw,line\r\n"));
    ASSERT_TRUE(host_.waitForCount(Delivery::Nmea, 1));
    EXPECT_EQ(host_.deliveries(Delivery::Nmea)[0].sentence, "$GPXYZ,raw,line\n");
    host_.gps()->stop();
    standin::clear_properties();
  }
}

TEST_F(GpsPort, APropertyDeviceThatIsNoTerminalIsOpenedButNotSetUp) {
  board_.devFile("/dev/gpsdump", "$GPXYZ,1,2\r\n");
  ASSERT_EQ(property_set(kProperty, "/dev/gpsdump"), 0);
  // A plain file cannot be waited on; the reader says so and ends.
  const std::string unwatchable = std::string("reader_thread_main: cannot watch the GPS device: ") + strerror(EPERM);
  log_.expectError(kTag, unwatchable);
  const size_t threads = threadCount();
  EXPECT_EQ(host_.gps()->start(), 0);
  EXPECT_TRUE(successLogged("/dev/gpsdump", "unknown"));
  EXPECT_TRUE(log_.waitForLine(ANDROID_LOG_ERROR, kTag, unwatchable));
  EXPECT_TRUE(waitForThreads(threads));
  EXPECT_EQ(board_.readFile("/dev/gpsdump"), "$GPXYZ,1,2\r\n");
  EXPECT_EQ(host_.gps()->stop(), 0);
  ASSERT_TRUE(host_.waitForCount(Delivery::Status, 3));
  EXPECT_EQ(statuses(host_), (std::vector<GpsStatusValue>{GPS_STATUS_ENGINE_ON, GPS_STATUS_SESSION_BEGIN,
                                                         GPS_STATUS_SESSION_END}));
}

TEST_F(GpsPort, WithoutADeviceOnlyTheEngineIsReportedOn) {
  struct Case {
    const char* name;
    const char* property;  // nullptr: unset
    bool unopenable_tty_gps;
    Texts errors;
  };
  const Case cases[] = {
      {"no device, property unset", nullptr, false, {"Failed to open a GPS device (/dev/ttyACM0)"}},
      {"property names a missing device", "/dev/ttyS9", false, {"Failed to open a GPS device (/dev/ttyS9)"}},
      {"/dev/ttyGPS present but not openable",
       nullptr,
       true,
       {std::string("Not able to open device - /dev/ttyGPS (") + strerror(ENXIO) + ")",
        "Failed to open a GPS device (/dev/ttyACM0)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::clear_properties();
    if (c.property) {
      ASSERT_EQ(property_set(kProperty, c.property), 0);
    }
    if (c.unopenable_tty_gps) bindSocket(board_.hostPath("/dev/ttyGPS"));
    for (const std::string& e : c.errors) log_.expectError(kTag, e);
    log_.clear();
    host_.clearDeliveries();
    const size_t threads = threadCount();
    EXPECT_EQ(host_.gps()->start(), 0);
    EXPECT_EQ(log_.texts(kTag, ANDROID_LOG_ERROR), c.errors);
    EXPECT_EQ(threadCount(), threads) << "no reader thread without a device";
    ASSERT_TRUE(host_.waitForCount(Delivery::Status, 1));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(statuses(host_), (std::vector<GpsStatusValue>{GPS_STATUS_ENGINE_ON}));
    EXPECT_EQ(host_.gps()->stop(), 0);
    ASSERT_TRUE(host_.waitForCount(Delivery::Status, 2));
    EXPECT_EQ(statuses(host_).back(), GPS_STATUS_SESSION_END);
  }
}

// ---------------------------------------------------------------------------
// The reader thread
// ---------------------------------------------------------------------------

// What the reader makes of `bytes`, worked out by the module's own reader on
// a record of the test's, posting into a list instead of the channel.
struct Posted {
  int code;
  GpsLocation fix;
  GpsSvStatus sv;
  std::string sentence;
};
std::vector<Posted>* g_posted = nullptr;
nmea_reader* g_oracle = nullptr;
void recordPost(int code) {
  Posted p{code, g_oracle->fix, g_oracle->sv_status,
           code == REQ_NMEA ? std::string(g_oracle->line, static_cast<size_t>(g_oracle->line_length))
                            : std::string()};
  g_posted->push_back(p);
}

std::vector<Posted> expectedPosts(const hw_module_t* module, const std::string& bytes,
                                  const GpsCallbacks& cb) {
  auto init = reinterpret_cast<void (*)(nmea_reader*)>(dlsym(module->dso, "nmea_reader_init"));
  auto addc = reinterpret_cast<void (*)(nmea_reader*, int)>(dlsym(module->dso, "nmea_reader_addc"));
  auto set_cb = reinterpret_cast<void (*)(nmea_reader*, const GpsCallbacks*)>(
      dlsym(module->dso, "nmea_reader_set_callbacks"));
  auto flags = static_cast<uint16_t*>(dlsym(module->dso, "flags"));
  std::vector<Posted> posted;
  auto reader = std::make_unique<nmea_reader>();
  g_posted = &posted;
  g_oracle = reader.get();
  init(reader.get());
  reader->post_request = recordPost;
  set_cb(reader.get(), &cb);
  posted.clear();
  *flags = 0;
  for (char c : bytes) addc(reader.get(), static_cast<unsigned char>(c));
  g_posted = nullptr;
  g_oracle = nullptr;
  *flags = 0;
  return posted;
}

TEST_F(GpsPort, ACaptureReplayedAtAnyChunkingReachesTheHostWholeAndInOrder) {
  board_.gpsReceiver();
  // Raw line: what the test writes is what the module reads.
  setLine("/dev/ttyGPS", [](termios& t) { cfmakeraw(&t); });
  host_.gps()->cleanup();
  ASSERT_TRUE(host_.joinCallbackThread());
  const std::string capture = readCapture("bu353s4.log");
  ASSERT_FALSE(capture.empty());
  const std::vector<Posted> expected = expectedPosts(host_.module(), capture, host_.callbacks());
  size_t fixes = 0;
  for (const Posted& p : expected) fixes += p.code == REQ_LOCATION;
  ASSERT_GT(fixes, 5u);

  struct Case {
    size_t chunk;
  };
  const Case cases[] = {{1}, {7}, {83}, {84}, {512}};
  for (const Case& c : cases) {
    SCOPED_TRACE("chunks of " + std::to_string(c.chunk));
    host_.clearDeliveries();
    ASSERT_EQ(host_.init(), 0);
    ASSERT_TRUE(host_.waitFor([](const std::vector<Delivery>& all) { return all.size() == 3; }));
    host_.clearDeliveries();
    ASSERT_EQ(host_.gps()->start(), 0);
    // Chunks at any boundary, paced by the host: each chunk is written once
    // the sentences completed before it have been delivered, as a receiver's
    // line rate would pace them.
    size_t lines_written = 0;
    for (size_t pos = 0; pos < capture.size(); pos += c.chunk) {
      const std::string chunk = capture.substr(pos, c.chunk);
      ASSERT_TRUE(board_.terminal().write(chunk));
      lines_written += static_cast<size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
      ASSERT_TRUE(host_.waitForCount(Delivery::Nmea, lines_written)) << "at byte " << pos;
    }
    ASSERT_TRUE(host_.waitFor([&](const std::vector<Delivery>& all) {
      return all.size() >= expected.size() + 2;  // and ENGINE_ON, SESSION_BEGIN
    })) << host_.deliveries().size() << " of " << expected.size() + 2;
    host_.gps()->stop();
    host_.gps()->cleanup();
    ASSERT_TRUE(host_.joinCallbackThread());

    const std::vector<Delivery> all = host_.deliveries();
    ASSERT_EQ(all.size(), expected.size() + 3);
    EXPECT_EQ(host_.state()->dropped_locations + host_.state()->dropped_nmea +
                  host_.state()->dropped_sv_status,
              0u);
    EXPECT_EQ(all.front().status.status, GPS_STATUS_ENGINE_ON);
    EXPECT_EQ(all[1].status.status, GPS_STATUS_SESSION_BEGIN);
    EXPECT_EQ(all.back().status.status, GPS_STATUS_SESSION_END);
    for (size_t i = 0; i < expected.size(); ++i) {
      const Delivery& d = all[i + 2];
      const Posted& p = expected[i];
      SCOPED_TRACE("delivery " + std::to_string(i));
      EXPECT_TRUE(d.onCallbackThread);
      switch (p.code) {
        case REQ_LOCATION:
          ASSERT_EQ(d.kind, Delivery::Location);
          EXPECT_EQ(memcmp(&d.fix, &p.fix, sizeof d.fix), 0);
          break;
        case REQ_SV_STATUS:
          ASSERT_EQ(d.kind, Delivery::SvStatus);
          EXPECT_EQ(memcmp(&d.sv, &p.sv, sizeof d.sv), 0);
          break;
        case REQ_NMEA:
          ASSERT_EQ(d.kind, Delivery::Nmea);
          EXPECT_EQ(d.sentence, p.sentence);
          break;
        default:
          ADD_FAILURE() << "unexpected request " << p.code;
      }
    }
  }
}

TEST_F(GpsPort, AThousandStartsAndStopsLeaveNoThreadAndNoDescriptor) {
  board_.gpsReceiver();
  constexpr int kCycles = 1000;
  warmUp();
  const size_t threads = threadCount(), board_threads = threadCount(true);
  const size_t terminals = descriptorCount("pts"), epolls = descriptorCount("anon_inode:[eventpoll]"),
               events = descriptorCount("anon_inode:[eventfd]");
  // The host takes 20 ms per status report while the cycles run back to
  // back; it speeds up afterwards only to keep the test short.
  host_.setDelay(milliseconds(20));
  for (int i = 0; i < kCycles; ++i) {
    ASSERT_EQ(host_.gps()->start(), 0);
    ASSERT_EQ(host_.gps()->stop(), 0);
  }
  const size_t delivered_while_slow = host_.deliveries().size();
  host_.setDelay(milliseconds(0));
  EXPECT_TRUE(waitForThreads(threads));
  EXPECT_EQ(descriptorCount("pts"), terminals);
  EXPECT_EQ(descriptorCount("anon_inode:[eventpoll]"), epolls);
  // A GLib thread that the board starts meanwhile brings an event descriptor
  // of its own; a leak of ours would leave one per cycle.
  const size_t now_board_threads = threadCount(true);
  const size_t new_board_threads = now_board_threads > board_threads ? now_board_threads - board_threads : 0;
  EXPECT_LE(descriptorCount("anon_inode:[eventfd]"), events + new_board_threads);
  // Every status report reaches the host, in order, however far behind it was.
  ASSERT_TRUE(host_.waitForCount(Delivery::Status, 3 * kCycles, std::chrono::seconds(30)))
      << host_.deliveries().size() << " of " << 3 * kCycles;
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_LT(delivered_while_slow, static_cast<size_t>(kCycles)) << "the host was not behind";
  const std::vector<GpsStatusValue> got = statuses(host_);
  ASSERT_EQ(got.size(), 3u * kCycles);
  const GpsStatusValue cycle[] = {GPS_STATUS_ENGINE_ON, GPS_STATUS_SESSION_BEGIN, GPS_STATUS_SESSION_END};
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], cycle[i % 3]) << "report " << i;
  EXPECT_EQ(host_.state()->dropped_status, 0u);
}

TEST_F(GpsPort, AStartWhileNavigatingIsIgnored) {
  board_.gpsReceiver();
  setLine("/dev/ttyGPS", [](termios& t) { cfmakeraw(&t); });
  warmUp();
  const size_t threads = threadCount();
  ASSERT_EQ(host_.gps()->start(), 0);
  EXPECT_EQ(threadCount(), threads + 1);
  ASSERT_EQ(host_.gps()->start(), 0);
  EXPECT_TRUE(log_.contains(ANDROID_LOG_DEBUG, kTag, "kestrel_gps_start: navigation already running"));
  EXPECT_EQ(threadCount(), threads + 1) << "a second reader thread";
  ASSERT_TRUE(board_.terminal().write("$GPXYZ,once\r\n"));
  ASSERT_TRUE(host_.waitForCount(Delivery::Nmea, 1));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(host_.deliveries(Delivery::Nmea).size(), 1u);
  ASSERT_EQ(host_.gps()->stop(), 0);
  EXPECT_TRUE(waitForThreads(threads));
  ASSERT_TRUE(host_.waitForCount(Delivery::Status, 3));
  EXPECT_EQ(statuses(host_), (std::vector<GpsStatusValue>{GPS_STATUS_ENGINE_ON, GPS_STATUS_SESSION_BEGIN,
                                                         GPS_STATUS_SESSION_END}));
}

TEST_F(GpsPort, AHangUpOfTheReceiverEndsTheReaderAndStopStillWorks) {
  board_.gpsReceiver();
  warmUp();
  const size_t threads = threadCount();
  log_.expectError(kTag, "EPOLLERR or EPOLLHUP after epoll_wait() !?");
  ASSERT_EQ(host_.gps()->start(), 0);
  EXPECT_EQ(threadCount(), threads + 1);
  board_.terminal().hangUp();
  EXPECT_TRUE(log_.waitForLine(ANDROID_LOG_ERROR, kTag, "EPOLLERR or EPOLLHUP after epoll_wait() !?"));
  EXPECT_TRUE(waitForThreads(threads));
  EXPECT_EQ(host_.gps()->stop(), 0);
  EXPECT_TRUE(waitForThreads(threads));
}

TEST_F(GpsPort, AStuckHostNeverHoldsUpTheReceiver) {
  board_.gpsReceiver();
  setLine("/dev/ttyGPS", [](termios& t) { cfmakeraw(&t); });
  const std::string capture = readCapture("bu353s4.log");
  ASSERT_EQ(host_.gps()->start(), 0);
  ASSERT_TRUE(host_.waitForCount(Delivery::Status, 2));
  host_.hold();
  ASSERT_TRUE(board_.terminal().write(capture));
  // The reader decodes the whole capture although the host takes nothing:
  // it logs the last, unknown, sentence while the host is still stuck.
  const std::string last = "$GPXYZ,end\r\n";
  ASSERT_TRUE(board_.terminal().write(last));
  const bool read_all = log_.waitForLine(ANDROID_LOG_DEBUG, kTag, "unknown sentence 'GPXYZ");
  host_.release();
  EXPECT_TRUE(read_all) << "the reader did not go on reading while the host was stuck";
  // The newest sentence is never the one dropped.
  EXPECT_TRUE(host_.waitFor([&](const std::vector<Delivery>& all) {
    for (const Delivery& d : all)
      if (d.kind == Delivery::Nmea && d.sentence == last) return true;
    return false;
  }));
  host_.gps()->stop();  // the reader is joined: its counts can be read
  EXPECT_GT(host_.state()->dropped_nmea, 0u);
  for (const std::string& text : log_.texts(kTag, ANDROID_LOG_ERROR))
    if (text.rfind("host callbacks too slow: dropped ", 0) == 0) log_.expectError(kTag, text);
}

TEST_F(GpsPort, CleanupWhileNavigatingClosesTheChannelUnderTheRunningReader) {
  board_.gpsReceiver();
  setLine("/dev/ttyGPS", [](termios& t) { cfmakeraw(&t); });
  ASSERT_EQ(host_.gps()->start(), 0);
  // The receiver keeps talking while the host cleans up: the reader posts
  // into a channel that closes under it, and must drop what it posts after.
  std::atomic<bool> talking{true};
  std::thread receiver([&] {
    for (int i = 0; talking.load(); ++i) {
      if (!board_.terminal().write("$GPXYZ," + std::to_string(i) + "\r\n")) break;
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  ASSERT_TRUE(host_.waitForCount(Delivery::Nmea, 20));
  host_.gps()->cleanup();
  EXPECT_TRUE(host_.callbackThreadReturned());
  const size_t delivered = host_.deliveries().size();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(host_.deliveries().size(), delivered) << "a delivery after cleanup";
  EXPECT_EQ(host_.gps()->stop(), 0);  // joins the reader; its status goes nowhere
  talking.store(false);
  receiver.join();
  EXPECT_EQ(host_.deliveries().size(), delivered);
  EXPECT_EQ(host_.state()->port_fd, -1);
}

TEST_F(GpsPort, InitAgainAfterCleanupEndsTheNavigationLeftRunning) {
  board_.gpsReceiver();
  setLine("/dev/ttyGPS", [](termios& t) { cfmakeraw(&t); });
  const size_t terminals = descriptorCount("pts");
  ASSERT_EQ(host_.gps()->start(), 0);
  EXPECT_EQ(threadCount(), 1u);
  host_.gps()->cleanup();  // navigation goes on
  ASSERT_TRUE(host_.joinCallbackThread());
  EXPECT_EQ(threadCount(), 1u);
  host_.clearDeliveries();
  ASSERT_EQ(host_.init(), 0);
  EXPECT_TRUE(waitForThreads(0u)) << "the old reader thread still feeds the reset reader";
  EXPECT_EQ(descriptorCount("pts"), terminals);
  // A new session starts cleanly and is read by one reader.
  ASSERT_EQ(host_.gps()->start(), 0);
  ASSERT_TRUE(board_.terminal().write("$GPXYZ,again\r\n"));
  ASSERT_TRUE(host_.waitFor([](const std::vector<Delivery>& all) {
    for (const Delivery& d : all)
      if (d.sentence == "$GPXYZ,again\r\n") return true;
    return false;
  }));
  EXPECT_EQ(host_.gps()->stop(), 0);
  EXPECT_TRUE(waitForThreads(0u));
}

// The epoll sets the process holds, by descriptor number.
std::vector<int> epollDescriptors() {
  std::vector<int> out;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
    if (std::string(target) == "anon_inode:[eventpoll]") out.push_back(atoi(e->d_name));
  }
  closedir(d);
  return out;
}

std::vector<int> newIn(const std::vector<int>& before, const std::vector<int>& after) {
  std::vector<int> out;
  for (int fd : after)
    if (std::find(before.begin(), before.end(), fd) == before.end()) out.push_back(fd);
  return out;
}

TEST_F(GpsPort, AFailedWaitEndsTheReaderInOneLineAndNavigationStartsAgain) {
  board_.gpsReceiver();
  setLine("/dev/ttyGPS", [](termios& t) { cfmakeraw(&t); });
  warmUp();
  const size_t threads = threadCount();
  const std::string error = std::string("epoll_wait() unexpected error: ") + strerror(EINVAL);
  log_.expectError(kTag, error);
  const std::vector<int> before = epollDescriptors();
  ASSERT_EQ(host_.gps()->start(), 0);
  ASSERT_TRUE(board_.terminal().write("$GPXYZ,first\r\n"));
  ASSERT_TRUE(host_.waitForCount(Delivery::Nmea, 1));
  const std::vector<int> reader_sets = newIn(before, epollDescriptors());
  ASSERT_EQ(reader_sets.size(), 1u) << "the reader thread's epoll set";

  // The set is closed under the reader, and its number now names a file
  // that epoll_wait refuses: the reader's next wait fails, at once or after
  // the next sentence wakes it.
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  ASSERT_EQ(dup3(null_fd, reader_sets[0], O_CLOEXEC), reader_sets[0]);
  close(null_fd);
  ASSERT_TRUE(board_.terminal().write("$GPXYZ,wake\r\n"));
  ASSERT_TRUE(log_.waitForLine(ANDROID_LOG_ERROR, kTag, error));
  EXPECT_TRUE(waitForThreads(threads)) << "the reader did not leave its loop";
  timespec cpu0{}, cpu1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  std::this_thread::sleep_for(milliseconds(300));
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  const double cpu = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) +
                     static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
  EXPECT_LT(cpu, 0.1) << "CPU seconds used in 0.3 s while the receiver is silent";
  EXPECT_EQ(log_.count(ANDROID_LOG_ERROR, kTag, error), 1u);

  // Stop tidies up; a new start reads the receiver again.
  EXPECT_EQ(host_.gps()->stop(), 0);
  ASSERT_EQ(host_.gps()->start(), 0);
  ASSERT_TRUE(board_.terminal().write("$GPXYZ,again\r\n"));
  ASSERT_TRUE(host_.waitFor([](const std::vector<Delivery>& all) {
    return !all.empty() && all.back().sentence == "$GPXYZ,again\r\n";
  }));
  EXPECT_EQ(host_.gps()->stop(), 0);
  EXPECT_TRUE(waitForThreads(threads));
  ASSERT_TRUE(host_.waitForCount(Delivery::Status, 6));
  EXPECT_EQ(statuses(host_), (std::vector<GpsStatusValue>{GPS_STATUS_ENGINE_ON, GPS_STATUS_SESSION_BEGIN,
                                                         GPS_STATUS_SESSION_END, GPS_STATUS_ENGINE_ON,
                                                         GPS_STATUS_SESSION_BEGIN, GPS_STATUS_SESSION_END}));
}

// A program the host process starts must inherit none of the module's
// descriptors: the request pair, the callback thread's and the reader's
// epoll sets, the receiver and the reader's stop event.
TEST_F(GpsPort, EveryDescriptorTheModuleKeepsIsClosedOnExec) {
  board_.gpsReceiver();
  setLine("/dev/ttyGPS", [](termios& t) { cfmakeraw(&t); });
  host_.gps()->cleanup();
  ASSERT_TRUE(host_.joinCallbackThread());
  const std::vector<int> before = epollDescriptors();
  ASSERT_EQ(host_.init(), 0);
  ASSERT_EQ(host_.gps()->start(), 0);
  ASSERT_TRUE(board_.terminal().write("$GPXYZ,1\r\n"));
  ASSERT_TRUE(host_.waitFor([](const std::vector<Delivery>& all) {
    for (const Delivery& d : all)
      if (d.sentence == "$GPXYZ,1\r\n") return true;
    return false;
  }));
  const gps_engine_state* st = host_.state();
  std::vector<int> module = {st->request_fds[0], st->request_fds[1], st->port_fd, st->reader_stop_fd};
  const std::vector<int> sets = newIn(before, epollDescriptors());
  EXPECT_EQ(sets.size(), 2u) << "the callback thread's and the reader's epoll sets";
  module.insert(module.end(), sets.begin(), sets.end());
  for (int fd : module) {
    SCOPED_TRACE("descriptor " + std::to_string(fd));
    ASSERT_GE(fd, 0);
    const int fd_flags = fcntl(fd, F_GETFD);
    ASSERT_GE(fd_flags, 0) << strerror(errno);
    EXPECT_TRUE(fd_flags & FD_CLOEXEC) << "inherited by a program the host starts";
  }
  EXPECT_EQ(host_.gps()->stop(), 0);
}

}  // namespace
}  // namespace gps_test
