// The gpsd service on the loopback address, with real connections: what
// watchers get, requests sent many at a time and broken ones, ?WATCH's
// values, text beyond ASCII, how slots are shared out when clients are
// many, the clients that are closed (a watcher that floods or stopped
// reading, and what it cost the kernel), accept failing for want of
// descriptors, and the end.
#include <sys/resource.h>
#include <sys/socket.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hal/gpsd/service.h"
#include "host/log.h"
#include "tests/hal/gpsd_client.h"
#include "tests/hal/gpsd_schema.h"
#include "tests/hal/json.h"
#include "tests/support/log_recorder.h"

namespace {

using hal_test::GpsdClient;
using hal_test::Json;
using kestrel_gpsd::Report;
using kestrel_gpsd::Service;

constexpr char kTag[] = "kestrel-gpsd";
constexpr char kDevice[] = "/system/lib/hw/gps.kestrelm.so";
constexpr char kWatchJson[] = "?WATCH={\"enable\":true,\"json\":true};";

// Parses a line as one gpsd object, failing the test on every way it
// breaks its class's definition.
Json checked(const std::optional<std::string>& line) {
  EXPECT_TRUE(line.has_value()) << "no line came";
  if (!line) return Json{};
  std::optional<Json> j = hal_test::parseJson(*line);
  EXPECT_TRUE(j.has_value()) << "not JSON: " << *line;
  if (!j) return Json{};
  for (const std::string& p : hal_test::gpsdProblems(*j)) ADD_FAILURE() << p << "\n" << *line;
  return *j;
}

std::string tpv(int n) {
  return std::string("{\"class\":\"TPV\",\"device\":\"") + kDevice + "\",\"mode\":1,\"ept\":" +
         std::to_string(n) + "}";
}

class GpsdService : public ::testing::Test {
 protected:
  void SetUp() override {
    kestrel_gpsd::Identity identity{"kestrel-hal", "1.0", kDevice, "Kesterel GPS", 1420009639000};
    char error[256] = "";
    service.reset(Service::start(0, identity, error, sizeof error));
    ASSERT_TRUE(service) << error;
  }
  // A client that got VERSION, and the answers to `watch` when given.
  std::unique_ptr<GpsdClient> connect(const char* watch = nullptr) {
    auto c = std::make_unique<GpsdClient>(service->port());
    EXPECT_TRUE(c->connected());
    EXPECT_EQ(checked(c->line()).str("class"), "VERSION") << "the service speaks first";
    if (watch != nullptr) {
      EXPECT_TRUE(c->send(watch));
      EXPECT_EQ(checked(c->line()).str("class"), "DEVICES");
      EXPECT_EQ(checked(c->line()).str("class"), "WATCH");
    }
    return c;
  }
  void publish(const std::string& object) {
    ASSERT_TRUE(service->publish(Report::Tpv, object.data(), object.size()));
  }
  bool logged(const std::string& start) const {
    for (const std::string& text : log.texts(kTag, ANDROID_LOG_INFO)) {
      if (text.compare(0, start.size(), start) == 0) return true;
    }
    return false;
  }

  kestrel_test::LogRecorder log;  // declared first: it outlives the service
  std::unique_ptr<Service> service;
};

TEST_F(GpsdService, StreamsToTheClientsThatWatchAndAnswersTheOthers) {
  auto watcher = connect(kWatchJson);
  auto other = connect();
  publish(tpv(1));
  EXPECT_EQ(watcher->line(), tpv(1));
  // The other client got nothing: its next line answers its own request.
  ASSERT_TRUE(other->send("?NOSUCH;"));
  EXPECT_EQ(checked(other->line()).str("message"), "Unrecognized request '?NOSUCH'");
  ASSERT_TRUE(other->send("?WATCH={\"nmea\":true};"));
  EXPECT_EQ(checked(other->line()).str("class"), "DEVICES");
  EXPECT_EQ(checked(other->line()).str("class"), "WATCH");
  const std::string sentence = "$GPGSA,A,3,01,06,13,17,20,26,28,30,,,,,1.8,0.9,1.5*3A";
  ASSERT_TRUE(service->publish(Report::Sentence, sentence.data(), sentence.size()));
  publish(tpv(2));
  EXPECT_EQ(other->line(), sentence) << "the sentence as it came, on a line of its own";
  EXPECT_EQ(watcher->line(), tpv(2)) << "only what each watch asks for";
  ASSERT_TRUE(other->send("?POLL;"));
  const Json poll = checked(other->line());
  ASSERT_EQ(poll.get("tpv")->items.size(), 1u);
  EXPECT_EQ(poll.get("tpv")->items[0].num("ept"), 2) << "the latest TPV";
}

TEST_F(GpsdService, ANewcomerTakesTheSlotOfTheLongestIdleClientNotWatching) {
  auto watcher = connect(kWatchJson);
  std::vector<std::unique_ptr<GpsdClient>> idle;
  for (size_t i = 1; i < Service::kSlots; ++i) idle.push_back(connect());
  // Every slot is taken. The first newcomer takes the slot of the client
  // idle the longest.
  auto first = connect();
  size_t bytes = 0;
  EXPECT_TRUE(idle[0]->closedByService(&bytes));
  // A client that asks something is no longer the longest idle.
  ASSERT_TRUE(idle[2]->send("?VERSION;"));
  EXPECT_EQ(checked(idle[2]->line()).str("class"), "VERSION");
  auto second = connect();
  EXPECT_TRUE(idle[1]->closedByService(&bytes));
  auto third = connect();
  EXPECT_TRUE(idle[3]->closedByService(&bytes));
  ASSERT_TRUE(idle[2]->send("?VERSION;"));
  EXPECT_EQ(checked(idle[2]->line()).str("class"), "VERSION") << "still served";
  // The watcher, idle since its ?WATCH, kept its slot and its stream.
  publish(tpv(7));
  EXPECT_EQ(watcher->line(), tpv(7));
  EXPECT_TRUE(logged("client 2 closed: its slot went to client 33"));
}

TEST_F(GpsdService, WhenEverySlotHoldsAWatcherANewcomerIsToldSoAndClosed) {
  std::vector<std::unique_ptr<GpsdClient>> watchers;
  for (size_t i = 0; i < Service::kSlots; ++i) watchers.push_back(connect(kWatchJson));
  GpsdClient newcomer(service->port());
  ASSERT_TRUE(newcomer.connected());
  EXPECT_EQ(checked(newcomer.line()).str("message"), "all 32 client slots hold watching clients");
  size_t bytes = 0;
  EXPECT_TRUE(newcomer.closedByService(&bytes));
  publish(tpv(3));
  for (auto& w : watchers) EXPECT_EQ(w->line(), tpv(3));
  EXPECT_TRUE(logged("client 33 refused: all 32 client slots hold watching clients"));
}

TEST_F(GpsdService, AWatcherThatFloodsRequestsWithoutReadingIsClosedWhileAnotherGetsEveryReport) {
  auto watcher = connect(kWatchJson);
  auto flooder = connect(kWatchJson);
  std::optional<size_t> flooded;
  // Requests as fast as the socket takes them, never a byte read: the
  // service answers what room allows, then reads it no more; the reports
  // it watches for fill the rest, and the one that finds no room ends it.
  std::thread flood([&] { flooded = flooder->floodUntilClosed("?POLL;", size_t{1} << 30); });
  int published = 0;
  do {
    for (int i = 0; i < 20; ++i) publish(tpv(published + i));
    for (int i = 0; i < 20; ++i) ASSERT_EQ(watcher->line(), tpv(published + i));
    published += 20;
  } while (!logged("client 2 closed") && published < 100000);
  flood.join();
  ASSERT_TRUE(flooded.has_value()) << "the flooding client was never closed";
  EXPECT_TRUE(logged("client 2 closed: more output waited for it than its bound allows: it does not read"));
  publish(tpv(-1));
  EXPECT_EQ(watcher->line(), tpv(-1));
}

TEST_F(GpsdService, RequestsSentManyAtATimeAreEachAnsweredWhole) {
  struct Case {
    const char* name;
    const char* watch;     // sent first, or nothing
    std::string requests;  // then in one write, read only once all is sent
    size_t answers;
    const char* answer;  // the class of each
  };
  std::string polls, devices, empty;
  for (int i = 0; i < 100; ++i) polls += "?POLL;";
  for (int i = 0; i < 400; ++i) devices += "?DEVICES;";
  for (int i = 0; i < 20000; ++i) empty += ";";
  const Case kCases[] = {
      {"100 ?POLL after a watch", kWatchJson, polls, 100, "POLL"},
      {"400 ?DEVICES", nullptr, devices, 400, "DEVICES"},
      {"20000 empty requests", nullptr, empty, 20000, "ERROR"},
  };
  // A SKY of some 12 KiB: each POLL carries it.
  std::string sky = std::string("{\"class\":\"SKY\",\"device\":\"") + kDevice + "\",\"satellites\":[";
  for (int prn = 1; prn <= 200; ++prn) {
    if (prn > 1) sky += ",";
    sky += "{\"PRN\":" + std::to_string(prn) + ",\"el\":45,\"az\":180,\"ss\":30,\"used\":false}";
  }
  sky += "]}";
  ASSERT_TRUE(service->publish(Report::Sky, sky.data(), sky.size()));
  std::vector<std::unique_ptr<GpsdClient>> clients;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    clients.push_back(connect(c.watch));
    GpsdClient* client = clients.back().get();
    ASSERT_TRUE(client->send(c.requests));
    for (size_t i = 0; i < c.answers; ++i) {
      const Json j = checked(client->line());
      ASSERT_EQ(j.str("class"), c.answer) << "answer " << i;
      if (j.str("class") == "POLL") {
        ASSERT_EQ(j.get("sky")->items.size(), 1u);
      }
    }
    ASSERT_TRUE(client->send("?VERSION;"));
    EXPECT_EQ(checked(client->line()).str("class"), "VERSION") << "nothing more, and still served";
  }
  for (size_t id = 1; id <= clients.size(); ++id) {
    EXPECT_FALSE(logged("client " + std::to_string(id) + " closed")) << "no client was closed";
  }
}

TEST_F(GpsdService, ABrokenRequestIsAnsweredWithAnErrorAndTheNextLineReadAfresh) {
  auto client = connect();
  ASSERT_TRUE(client->send("?WATCH={\"enable\":true\n?POLL;\n?WATCH={\"device\":\"/dev/a\n?VERSION;\n"));
  EXPECT_EQ(checked(client->line()).str("message"),
            "Invalid WATCH: the argument lacks a ',' or '}' after a member");
  EXPECT_EQ(checked(client->line()).str("class"), "POLL");
  EXPECT_EQ(checked(client->line()).str("message"),
            "Invalid WATCH: the argument has a value of \"device\" that is not true, false, null, a "
            "number or a string");
  EXPECT_EQ(checked(client->line()).str("class"), "VERSION");
}

TEST_F(GpsdService, WatchReadsItsValuesAsGpsdDoes) {
  struct Case {
    const char* watch;
    std::vector<std::string> answer;  // classes
    bool streams;                     // a TPV published next is sent
  };
  const Case kCases[] = {
      {"?WATCH={\"enable\":true,\"json\":true};", {"DEVICES", "WATCH"}, true},
      {"?WATCH={\"enable\":0,\"json\":true};", {"WATCH"}, false},
      {"?WATCH={\"enable\":null,\"json\":true};", {"WATCH"}, false},
      {"?WATCH={\"enable\":\"false\",\"json\":true};", {"ERROR"}, false},
      {"?WATCH={\"enable\":\"true\",\"json\":true};", {"ERROR"}, false},
      {"?WATCH={\"enable\":true,\"json\":1};", {"DEVICES", "WATCH"}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.watch);
    auto client = connect();
    ASSERT_TRUE(client->send(c.watch));
    std::vector<std::string> answer;
    for (size_t i = 0; i < c.answer.size(); ++i) answer.push_back(checked(client->line()).str("class"));
    EXPECT_EQ(answer, c.answer);
    publish(tpv(9));
    // A report published before a request is handed on before its answer.
    ASSERT_TRUE(client->send("?VERSION;"));
    if (c.streams) {
      EXPECT_EQ(client->line(), tpv(9));
    }
    EXPECT_EQ(checked(client->line()).str("class"), "VERSION");
  }
}

TEST_F(GpsdService, TextBeyondAsciiIsSentAsUtf8AndReadBackTheSame) {
  kestrel_gpsd::Identity identity{"kestrel-hal", "1.0", "/data/n\xc3\xa9/\xff/gps.so", "Kesterel GPS", 0};
  char error[256] = "";
  std::unique_ptr<Service> own(Service::start(0, identity, error, sizeof error));
  ASSERT_TRUE(own) << error;
  GpsdClient client(own->port());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(checked(client.line()).str("class"), "VERSION");
  ASSERT_TRUE(client.send("?DEVICES;"));
  const std::optional<std::string> devices = client.line();
  const Json j = checked(devices);
  ASSERT_EQ(j.get("devices")->items.size(), 1u);
  EXPECT_EQ(j.get("devices")->items[0].str("path"), "/data/n\xc3\xa9/\xef\xbf\xbd/gps.so");
  // The path sent back as it came.
  const std::string key = "\"path\":";
  const size_t start = devices->find(key) + key.size();
  const std::string path = devices->substr(start, devices->find('"', start + 1) + 1 - start);
  ASSERT_TRUE(client.send("?WATCH={\"json\":true,\"device\":" + path + "};"));
  EXPECT_EQ(checked(client.line()).str("class"), "DEVICES") << "no ERROR: the device is this one";
  EXPECT_EQ(checked(client.line()).str("class"), "WATCH");
  // A request's bytes quoted in an ERROR: valid JSON of valid UTF-8.
  ASSERT_TRUE(client.send("?n\xc3\xa9\xff;"));
  EXPECT_EQ(checked(client.line()).str("message"), "Unrecognized request '?n\xc3\xa9\xef\xbf\xbd'");
}

TEST_F(GpsdService, ARequestTooLongIsRefusedAndTheClientClosedOnceTold) {
  auto client = connect();
  ASSERT_TRUE(client->send(std::string(4096 + 10, 'x')));
  EXPECT_EQ(checked(client->line()).str("message"), "request longer than 4096 bytes");
  size_t bytes = 0;
  EXPECT_TRUE(client->closedByService(&bytes));
  EXPECT_EQ(bytes, 0u) << "nothing after the error";
  EXPECT_TRUE(logged("client 1 closed: it sent a request longer than 4096 bytes"));
}

TEST_F(GpsdService, AWatcherThatStopsReadingIsClosedAndCostsTheKernelNoMoreThanItsBuffers) {
  constexpr size_t kSegmentBytes = 64 * 1024;  // the loopback's largest
  auto stalled = connect(kWatchJson);
  auto reader = connect(kWatchJson);
  const std::string pad(1000, 'p');
  size_t published = 0;
  for (int i = 0; !logged("client 1 closed") && i < 100000; ++i) {
    const std::string object = "{\"class\":\"TPV\",\"mode\":1,\"device\":\"" + pad + std::to_string(i) + "\"}";
    publish(object);
    published += object.size() + 1;
    ASSERT_EQ(reader->line(), object);
  }
  size_t received = 0;
  EXPECT_TRUE(stalled->closedByService(&received));
  EXPECT_LT(received, published) << "what it never read was dropped with it";
  // What reached it is what the kernel held for it: the service's send
  // buffer (as the kernel counts it, twice the figure asked for, and one
  // segment it lets past that) and its own receive buffer; the service's
  // output waiting beyond went with it.
  EXPECT_LE(received, 2 * static_cast<size_t>(Service::kSendBufferBytes) + kSegmentBytes +
                         stalled->receiveBufferBytes());
  EXPECT_TRUE(logged("client 1 closed: more output waited for it than its bound allows"));
}

// The kernel's queues of the service's end of the connection from the
// local port `client`: bytes sent and not yet taken, bytes received and not
// yet read (/proc/net/tcp's tx_queue and rx_queue). Nothing when no such
// connection is listed.
std::optional<std::pair<size_t, size_t>> serviceQueues(uint16_t service, uint16_t client) {
  FILE* table = fopen("/proc/net/tcp", "r");
  if (table == nullptr) return std::nullopt;
  char line[512];
  std::optional<std::pair<size_t, size_t>> found;
  while (fgets(line, sizeof line, table) != nullptr) {
    unsigned localPort = 0, remotePort = 0;
    unsigned long tx = 0, rx = 0;
    if (sscanf(line, " %*u: %*8x:%4x %*8x:%4x %*2x %8lx:%8lx", &localPort, &remotePort, &tx, &rx) == 4 &&
        localPort == service && remotePort == client) {
      found = std::make_pair(static_cast<size_t>(tx), static_cast<size_t>(rx));
    }
  }
  fclose(table);
  return found;
}

// A client that sends requests and does not read: answered as far as its
// output has room, then no longer read, never closed; what waits in the
// kernel for it and from it is bounded by its socket's buffers (as the
// kernel counts them, twice the figures asked for, and on the sending side
// one segment the kernel lets past that); once it reads, every request is
// answered.
TEST_F(GpsdService, AClientThatSendsAndNeverReadsIsNoLongerReadAndCostsTheKernelItsBuffersAtMost) {
  constexpr size_t kSegmentBytes = 64 * 1024;  // the loopback's largest
  auto client = connect();
  client->limitSendBuffer(16 * 1024);
  const size_t sent = client->sendUntilStalled(';');
  ASSERT_GT(sent, 0u);
  const std::optional<std::pair<size_t, size_t>> queues = serviceQueues(service->port(), client->localPort());
  ASSERT_TRUE(queues.has_value());
  EXPECT_LE(queues->first, 2 * static_cast<size_t>(Service::kSendBufferBytes) + kSegmentBytes);
  // A receiver offers no more window than its buffer has room for.
  EXPECT_LE(queues->second, 2 * static_cast<size_t>(Service::kReceiveBufferBytes));
  // Whatever it sent is answered, in order, as it reads.
  for (size_t i = 0; i < sent; ++i) {
    const std::optional<std::string> line = client->line();
    ASSERT_TRUE(line) << "answer " << i << " of " << sent;
    ASSERT_EQ(checked(line).str("message"), "Unrecognized request ''");
  }
  ASSERT_TRUE(client->send("?VERSION;"));
  EXPECT_EQ(checked(client->line()).str("class"), "VERSION");
  EXPECT_FALSE(logged("client 1 closed"));
}

// The CPU time a thread of this process has used, in clock ticks, read
// through its already open stat file.
long threadTicks(int statFd) {
  char text[1024];
  const ssize_t n = pread(statFd, text, sizeof text - 1, 0);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* p = strrchr(text, ')');  // after the thread's name
  long utime = 0, stime = 0;
  // Fields 14 and 15 of stat; p points at the end of field 2.
  if (p == nullptr || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime,
                             &stime) != 2) {
    return -1;
  }
  return utime + stime;
}

// The stat file of this process's thread named `name`, opened; -1 if none.
int openThreadStat(const char* name) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int fd = -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    FILE* comm = fopen((base + "/comm").c_str(), "r");
    if (comm == nullptr) continue;
    char found[64] = "";
    if (fgets(found, sizeof found, comm) != nullptr) found[strcspn(found, "\n")] = '\0';
    fclose(comm);
    if (strcmp(found, name) == 0) fd = open((base + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  }
  closedir(dir);
  return fd;
}

TEST_F(GpsdService, AcceptFailingForWantOfDescriptorsNeitherSpinsNorEndsTheService) {
  const int stat = openThreadStat(kTag);
  ASSERT_GE(stat, 0) << "the service's thread is named " << kTag;
  // Sockets made now, connected once no descriptor is left to accept them.
  int sockets[3];
  for (int& s : sockets) ASSERT_GE(s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(service->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  limit.rlim_cur = static_cast<rlim_t>(sockets[2] + 1);  // no descriptor above the last one
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  for (int s : sockets) {
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  }
  const bool refused = log.waitForLine(ANDROID_LOG_WARN, kTag,
                                       "cannot accept clients: Too many open files; trying again "
                                       "every 250 ms");
  // While the listening socket stays readable and accept keeps failing,
  // the thread waits instead of polling it again at once: a second of it
  // costs a few attempts, not a second of CPU.
  const long before = threadTicks(stat);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the span measured, not a wait for an event
  const long after = threadTicks(stat);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(refused);
  ASSERT_GE(before, 0);
  EXPECT_LT(after - before, sysconf(_SC_CLK_TCK) / 10) << "CPU ticks in one second";
  // Descriptors back, the waiting clients are served.
  for (int s : sockets) {
    char buffer[256];
    const ssize_t n = recv(s, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buffer, static_cast<size_t>(n)).find("\"class\":\"VERSION\""), std::string::npos);
    close(s);
  }
  EXPECT_TRUE(log.waitForLine(ANDROID_LOG_INFO, kTag, "accepting clients again"));
  close(stat);
}

TEST_F(GpsdService, StoppingSendsWhatWasPublishedThenCloses) {
  auto watcher = connect(kWatchJson);
  auto idle = connect();
  const uint16_t port = service->port();
  for (int i = 0; i < 100; ++i) publish(tpv(i));
  service.reset();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(watcher->line(), tpv(i));
  size_t bytes = 0;
  EXPECT_TRUE(watcher->closedByService(&bytes));
  EXPECT_EQ(bytes, 0u);
  EXPECT_TRUE(idle->closedByService(&bytes));
  GpsdClient late(port);
  EXPECT_FALSE(late.connected()) << "the port is closed";
}

TEST_F(GpsdService, RefusesAPortInUse) {
  kestrel_gpsd::Identity identity{"kestrel-hal", "1.0", kDevice, "Kesterel GPS", 0};
  char error[256] = "";
  std::unique_ptr<Service> second(Service::start(service->port(), identity, error, sizeof error));
  EXPECT_FALSE(second);
  EXPECT_EQ(std::string(error),
            "cannot listen on 127.0.0.1:" + std::to_string(service->port()) + ": Address already in use");
}

}  // namespace
