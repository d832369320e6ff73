// The GPS module as the host sees it, without a receiver: the module record,
// the device, the interface table, the operations that are only logged, init
// and cleanup, and the callback channel fed by hand through the exported
// reader (the test thread stands in for the reader thread).
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/log.h"
#include "host/properties.h"
#include "host/standin/standin.h"
#include "tests/gps/gps_host.h"
#include "tests/support/log_recorder.h"

namespace gps_test {
namespace {

using std::chrono::milliseconds;
using Texts = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Module record, device and interface table
// ---------------------------------------------------------------------------

TEST(GpsModule, RecordDeviceAndInterfaceAreWhatTheHostExpects) {
  // The recorder is constructed before the host, so it also catches what loading and opening the
  // module log; the last two checks of this test rely on that. Being destroyed in reverse order,
  // it outlives the host as well. The other tests keep the same order.
  kestrel_test::LogRecorder log;
  GpsHost host;
  const hw_module_t* m = host.module();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->tag, HARDWARE_MODULE_TAG);
  EXPECT_EQ(m->module_api_version, 1);
  EXPECT_EQ(m->hal_api_version, 0);
  EXPECT_STREQ(m->id, "gps");
  EXPECT_STREQ(m->name, "Kesterel GPS");
  EXPECT_STREQ(m->author, "BRIGHTMOOR");
  ASSERT_NE(m->methods, nullptr);
  for (uint32_t word : m->reserved) EXPECT_EQ(word, 0u);

  gps_device_t* dev = host.device();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->common.tag, HARDWARE_DEVICE_TAG);
  EXPECT_EQ(dev->common.version, 0u);
  EXPECT_EQ(dev->common.module, m);
  EXPECT_EQ(dev->common.close, nullptr) << "the GPS device has no close";
  for (uint32_t word : dev->common.reserved) EXPECT_EQ(word, 0u);

  // Looks the function up by its unmangled name through the library handle kept in the module
  // record, so the lookup also proves that dso holds a usable handle. The exported function, the
  // device and the host helper must all yield the same pointer, which shows there is one table.
  auto exported = reinterpret_cast<const GpsInterface* (*)()>(dlsym(m->dso, "gps_get_hardware_interface"));
  ASSERT_NE(exported, nullptr);
  const GpsInterface* gps = exported();
  EXPECT_EQ(gps, host.gps());
  EXPECT_EQ(dev->get_gps_interface(dev), gps);
  EXPECT_EQ(gps->size, sizeof(GpsInterface));
  const void* members[] = {
      reinterpret_cast<const void*>(gps->init),          reinterpret_cast<const void*>(gps->start),
      reinterpret_cast<const void*>(gps->stop),          reinterpret_cast<const void*>(gps->cleanup),
      reinterpret_cast<const void*>(gps->inject_time),   reinterpret_cast<const void*>(gps->inject_location),
      reinterpret_cast<const void*>(gps->delete_aiding_data),
      reinterpret_cast<const void*>(gps->set_position_mode),
      reinterpret_cast<const void*>(gps->get_extension)};
  // Compares each unordered pair once: member i against those before it, so the nine members give
  // 36 comparisons. Non-null alone would not notice two slots filled with the same function, such
  // as stop put in the place of start.
  for (size_t i = 0; i < std::size(members); ++i) {
    EXPECT_NE(members[i], nullptr) << "member " << i;
    for (size_t j = 0; j < i; ++j) EXPECT_NE(members[i], members[j]) << i << " and " << j;
  }
  EXPECT_TRUE(log.contains(ANDROID_LOG_DEBUG, kTag, "kestrel_gps_get_hardware_interface"));
  EXPECT_TRUE(log.contains(ANDROID_LOG_DEBUG, kTag, "gps_get_hardware_interface"));
}

TEST(GpsModule, OpenWithoutModuleRecordFailsAndStoresNothing) {
  kestrel_test::LogRecorder log;
  log.expectError(kTag, "kestrel_open_gps: module null");
  GpsHost host;
  ASSERT_NE(host.module(), nullptr);
  // The out pointer starts at a local sentinel rather than at null. An open that fails but writes
  // null, or a fresh device, through the pointer would then be noticed by the comparison below.
  hw_device_t sentinel{};
  hw_device_t* dev = &sentinel;
  EXPECT_EQ(host.module()->methods->open(nullptr, "gps", &dev), -1);
  EXPECT_EQ(dev, &sentinel);
  EXPECT_EQ(log.count(ANDROID_LOG_ERROR, kTag, "kestrel_open_gps: module null"), 1u);
}

TEST(GpsModule, EveryOpenHandsOutItsOwnDeviceOnTheSameInterface) {
  kestrel_test::LogRecorder log;
  GpsHost host;
  ASSERT_NE(host.device(), nullptr);
  hw_device_t* other = nullptr;
  // The name passed here is not the module's id, and open still succeeds, so callers cannot rely
  // on open to reject an unknown device name.
  ASSERT_EQ(host.module()->methods->open(host.module(), "anything", &other), 0);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, &host.device()->common);
  // The cast back from the common header to the whole device works because common is the first
  // member of gps_device_t, so both have the same address.
  auto* gps_dev = reinterpret_cast<gps_device_t*>(other);
  EXPECT_EQ(gps_dev->get_gps_interface(gps_dev), host.gps());
  free(other);  // the host owns every device record
}

// ---------------------------------------------------------------------------
// Operations that are only logged
// ---------------------------------------------------------------------------

struct TimeCase {
  const char* name;
  GpsUtcTime ms;
  // The complete expected log text, including the carriage return that ends the command.
  const char* text;
};

// The week and second are worked out from the calendar by hand: days since
// 1980-01-06 divided by 7 with truncation, the days left over times 86400
// plus the second of the day. Times past 2038 and before 1901 do not fit a
// 32-bit time_t; the board build has one.
TEST(GpsModule, InjectTimeLogsTheGpsSecondOfWeekAndWeek) {
  // Worked example for a negative result: 0 ms is 1970-01-01, 3657 days before 1980-01-06.
  // Dividing -3657 by 7 with truncation gives week -522 and leaves -3 days, and -3 * 86400 + 0 is
  // -259200. One second earlier is day -3658, which leaves -4 days, and -4 * 86400 + 86399 is
  // -259201. Division that rounds down would give week -523 in both cases.
  const TimeCase cases[] = {
      {"a Sunday in 2014", 1395578119000, "AT*E2GPSTIME=45319,1785\r"},
      {"the first second of week 0", 315964800000, "AT*E2GPSTIME=0,0\r"},
      {"a second before week 0", 315964799000, "AT*E2GPSTIME=-1,0\r"},
      {"the epoch: negative week and second", 0, "AT*E2GPSTIME=-259200,-522\r"},
      {"a leap day", 951825600000, "AT*E2GPSTIME=216000,1051\r"},
      {"milliseconds are dropped", 951825600999, "AT*E2GPSTIME=216000,1051\r"},
      {"-1 ms is truncated to the epoch", -1, "AT*E2GPSTIME=-259200,-522\r"},
      {"1969-12-31 23:59:59", -1000, "AT*E2GPSTIME=-259201,-522\r"},
      {"1979-12-30 12:00, a whole week before week 0", 315403200000, "AT*E2GPSTIME=43200,-1\r"},
      {"the last second of a 32-bit time_t", 2147483647000, "AT*E2GPSTIME=184447,3028\r"},
      {"2038-01-19 03:14:08, past a 32-bit time_t", 2147483648000, "AT*E2GPSTIME=184448,3028\r"},
      {"the year 2100", 4102444800000, "AT*E2GPSTIME=432000,6260\r"},
      {"2106-02-07 06:28:16, past an unsigned 32-bit time_t", 4294967296000, "AT*E2GPSTIME=23296,6579\r"},
      {"9999-12-31 23:59:59", 253402300799000, "AT*E2GPSTIME=518399,418462\r"},
      {"1901-12-13 20:45:52, the first second of a 32-bit time_t", -2147483648000,
       "AT*E2GPSTIME=-98048,-4073\r"},
      {"1901-12-13 20:45:51, before a 32-bit time_t", -2147483649000, "AT*E2GPSTIME=-98049,-4073\r"},
      {"1900-01-01", -2208988800000, "AT*E2GPSTIME=-518400,-4174\r"},
      {"0001-01-01", -62135596800000, "AT*E2GPSTIME=-518400,-103259\r"},
      {"the largest GpsUtcTime", INT64_MAX, "AT*E2GPSTIME=25975,15250283930\r"},
      {"the smallest GpsUtcTime", INT64_MIN, "AT*E2GPSTIME=60425,-15250284975\r"},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    kestrel_test::LogRecorder log;
    GpsHost host;
    ASSERT_NE(host.gps(), nullptr);
    // Loading the module has already logged lines under the same tag. They are dropped here
    // because the comparison below is against the complete list of texts, not a search in it.
    log.clear();
    // The reference time and uncertainty take no part in the expected text; only the first
    // argument changes between the cases.
    EXPECT_EQ(host.gps()->inject_time(c.ms, 12345, 7), 0);
    EXPECT_EQ(log.texts(kTag), (Texts{"kestrel_gps_inject_time: enter", c.text,
                                     "kestrel_gps_inject_time: exit 0"}));
    EXPECT_EQ(log.texts(kTag, ANDROID_LOG_DEBUG).size(), 3u);
  }
}

TEST(GpsModule, PositionModeIsOnlyLogged) {
  struct Case {
    uint32_t mode;
    const char* name;
    const char* error;
  };
  // The last two rows lie outside the three known modes: they are logged as unknown and still
  // succeed. The largest uint32_t value would show up a table lookup that lacks a range check, or
  // one that treats the mode as signed.
  const Case cases[] = {
      {0, "GPS_POSITION_MODE_STANDALONE", nullptr},
      {1, "GPS_POSITION_MODE_MS_BASED", "MS_BASED mode setting SUPL"},
      {2, "GPS_POSITION_MODE_MS_ASSISTED", "MS_ASSISTED mode setting SUPL"},
      {7, "UNKNOWN MODE", nullptr},
      {0xFFFFFFFFu, "UNKNOWN MODE", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrel_test::LogRecorder log;
    if (c.error) log.expectError(kTag, c.error);
    GpsHost host;
    ASSERT_NE(host.gps(), nullptr);
    log.clear();
    EXPECT_EQ(host.gps()->set_position_mode(c.mode, GPS_POSITION_RECURRENCE_PERIODIC, 1000, 50, 30), 0);
    // Only the minimum interval, 1000, and the last argument, 30, appear in the text; the 50
    // passed between them does not. The two spaces after "enter" belong to the expected line.
    // Where a mode has an error line, it comes between the enter and exit lines, and the call
    // returns 0 all the same.
    Texts expected{std::string("kestrel_gps_set_position_mode:enter  ") + c.name +
                   " min_interval = 1000 pref=30"};
    if (c.error) expected.push_back(c.error);
    expected.push_back("kestrel_gps_set_position_mode: exit 0");
    EXPECT_EQ(log.texts(kTag), expected);
    EXPECT_EQ(log.texts(kTag, ANDROID_LOG_ERROR).size(), c.error ? 1u : 0u);
  }
}

TEST(GpsModule, NoExtensionIsOffered) {
  kestrel_test::LogRecorder log;
  GpsHost host;
  ASSERT_NE(host.gps(), nullptr);
  for (const char* name : {"gps-xtra", "agps", "", "GPS_NI_INTERFACE"}) {
    SCOPED_TRACE(name);
    log.clear();
    EXPECT_EQ(host.gps()->get_extension(name), nullptr);
    EXPECT_EQ(log.texts(kTag), (Texts{std::string("kestrel_gps_get_extension: enter name=") + name,
                                      std::string("kestrel_gps_get_extension, querying ") + name}));
  }
  // A null name takes a shorter path: it is logged as (null) and the second, querying line is
  // absent, whereas the empty string above gets both lines.
  log.clear();
  EXPECT_EQ(host.gps()->get_extension(nullptr), nullptr);
  EXPECT_EQ(log.texts(kTag), (Texts{"kestrel_gps_get_extension: enter name=(null)"}));
}

TEST(GpsModule, InjectedLocationAndAidingDataDeletionAreOnlyLogged) {
  kestrel_test::LogRecorder log;
  GpsHost host;
  ASSERT_NE(host.gps(), nullptr);
  log.clear();
  // The expected text shows six decimals for each value, so 48.1173 appears as 48.117300. The
  // values are chosen to survive that rounding unchanged.
  EXPECT_EQ(host.gps()->inject_location(48.1173, -11.516667, 5.0f), 0);
  host.gps()->delete_aiding_data(0xFFFF);
  EXPECT_EQ(log.texts(kTag),
            (Texts{"kestrel_gps_inject_location: lat = 48.117300 , lon = -11.516667 , acc = 5.000000",
                   "kestrel_gps_delete_aiding_data"}));
}

// ---------------------------------------------------------------------------
// What the process holds, read from /proc
// ---------------------------------------------------------------------------

// Entries of a /proc directory, by number.
std::set<int> procEntries(const char* dir) {
  // A directory that cannot be opened gives an empty set, the same as one without entries, so
  // callers see a failure only as a count or set that does not match.
  std::set<int> out;
  DIR* d = opendir(dir);
  if (!d) return out;
  // Listing /proc/self/fd needs a descriptor of its own, which then appears in the listing.
  // Leaving it out keeps two snapshots comparable: otherwise each would contain a number that is
  // closed again by the time the caller uses the set.
  const int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int n = atoi(e->d_name);
    if (n != own) out.insert(n);
  }
  closedir(d);
  return out;
}
// The task directory has one entry per thread, the main thread included, so a process without
// further threads counts as 1.
size_t processThreads() { return procEntries("/proc/self/task").size(); }

// Waits until the process has `n` threads: a thread that has been joined
// stays listed until the kernel has released its task, a moment later.
bool waitForProcessThreads(size_t n, milliseconds timeout = milliseconds(5000)) {
  // The count is compared before the clock is looked at, so a process that already has n threads
  // succeeds even with a zero timeout. The match is exact: one thread too few is as much a failure
  // as one too many.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (processThreads() != n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}
std::set<int> openDescriptors() { return procEntries("/proc/self/fd"); }

// What descriptor `fd` refers to ("socket:[...]", "anon_inode:[eventpoll]").
std::string descriptorTarget(int fd) {
  // readlink does not terminate what it writes. The zeroed buffer and the size reduced by one
  // guarantee a terminator, and a target longer than 255 bytes is cut. A descriptor that is not
  // open gives an empty string.
  char target[256] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  if (readlink(link.c_str(), target, sizeof target - 1) < 0) return "";
  return target;
}

// Returns the numbers that are in after but not in before, in ascending order because a set is
// walked. A descriptor that was closed in between is not reported, and neither is one whose number
// was closed and taken again.
std::vector<int> added(const std::set<int>& before, const std::set<int>& after) {
  std::vector<int> out;
  for (int fd : after)
    if (!before.count(fd)) out.push_back(fd);
  return out;
}

double processCpuSeconds() {
  // This clock adds up the CPU time of all threads of the process, so a callback thread that spins
  // shows even while the calling thread sleeps.
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs `call` on a thread of its own and tells whether it returned within
// `timeout` (a call that hangs is left behind).
bool returnsWithin(milliseconds timeout, const std::function<void()>& call) {
  // The flag is shared and the call is copied into the thread, because on a timeout the thread is
  // detached and may still use both after this function has returned.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([call, done] {
    call();
    done->store(true);
  });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done->load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(1));
  // The flag is read once more after the loop, so a call that finished just as the deadline passed
  // still counts as returned and its thread is joined. A std::thread must be joined or detached
  // before it is destroyed, or the process terminates.
  if (!done->load()) {
    t.detach();
    return false;
  }
  t.join();
  return true;
}

// A create_thread_cb that starts nothing and returns 0, which init must take as failure.
pthread_t noThread(const char*, void (*)(void*), void*) { return 0; }

// ---------------------------------------------------------------------------
// Init and cleanup
// ---------------------------------------------------------------------------

TEST(GpsInit, RefusesANullCallbacksRecord) {
  kestrel_test::LogRecorder log;
  log.expectError(kTag, "kestrel_gps_init, callbacks null");
  GpsHost host;
  ASSERT_NE(host.gps(), nullptr);
  EXPECT_EQ(host.gps()->init(nullptr), -1);
  EXPECT_EQ(host.threadsCreated(), 0);
  EXPECT_EQ(log.count(ANDROID_LOG_ERROR, kTag, "kestrel_gps_init, callbacks null"), 1u);
  host.gps()->cleanup();  // nothing runs: returns at once
}

TEST(GpsInit, StartsOneCallbackThreadAndDeliversTheLatestDataOnIt) {
  kestrel_test::LogRecorder log;
  GpsHost host;
  ASSERT_NE(host.gps(), nullptr);
  ASSERT_EQ(host.init(), 0);
  EXPECT_EQ(host.events(), (Texts{"capabilities 3", "thread kestrel_main_thread"}))
      << "capabilities are reported at once, before the thread starts";

  // After init the thread delivers one record of each kind although nothing has been fed: an empty
  // fix, an empty satellite report and an empty sentence, in that order. Tests that count
  // sentences have to allow for this first empty one.
  ASSERT_TRUE(host.waitFor([](const std::vector<Delivery>& d) { return d.size() >= 3; }));
  std::this_thread::sleep_for(milliseconds(50));  // nothing more may come
  const std::vector<Delivery> all = host.deliveries();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].kind, Delivery::Location);
  EXPECT_EQ(all[0].fix.size, sizeof(GpsLocation));
  EXPECT_EQ(all[0].fix.flags, 0);
  EXPECT_EQ(all[0].fix.latitude, 0.0);
  EXPECT_EQ(all[0].fix.timestamp, 0);
  EXPECT_EQ(all[1].kind, Delivery::SvStatus);
  EXPECT_EQ(all[1].sv.size, sizeof(GpsSvStatus));
  EXPECT_EQ(all[1].sv.num_svs, 0);
  EXPECT_EQ(all[2].kind, Delivery::Nmea);
  EXPECT_EQ(all[2].sentence, "");
  for (const Delivery& d : all) EXPECT_TRUE(d.onCallbackThread);

  host.gps()->cleanup();
  // Checked directly after cleanup, without waiting: cleanup must not return before the callback
  // thread has left its function, since the host may drop its callbacks as soon as cleanup is
  // done.
  EXPECT_TRUE(host.callbackThreadReturned()) << "cleanup returned before the callback thread ended";
  EXPECT_TRUE(log.contains(ANDROID_LOG_DEBUG, kTag, "Cleaning up gps ctrl."));
  EXPECT_EQ(host.state()->request_fds[0], -1);
  EXPECT_EQ(host.state()->request_fds[1], -1);
  EXPECT_EQ(host.threadsCreated(), 1);
}

TEST(GpsInit, AMissingCapabilitiesCallbackIsOnlyLogged) {
  kestrel_test::LogRecorder log;
  log.expectError(kTag, "kestrel_gps_init capabilities_cb is null");
  GpsHost host;
  ASSERT_NE(host.gps(), nullptr);
  EXPECT_EQ(host.init(kAll & ~kCapabilities), 0);
  EXPECT_TRUE(host.waitForCount(Delivery::Nmea, 1));
  // Only the thread creation is recorded: the missing callback costs the capabilities report and
  // nothing else, and init still succeeds.
  EXPECT_EQ(host.events(), (Texts{"thread kestrel_main_thread"}));
}

TEST(GpsInit, OnlyThePresentCallbacksAreServed) {
  kestrel_test::LogRecorder log;
  GpsHost host;
  ASSERT_NE(host.gps(), nullptr);
  ASSERT_EQ(host.init(kNmea | kCapabilities | kThread), 0);
  ASSERT_TRUE(host.waitForCount(Delivery::Nmea, 1));
  host.feed(lines({"$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39",
                   "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A"}));
  // Three sentences are the empty one from init and the two fed here. The same two lines also
  // carry satellite and fix data, which have no callback to go to.
  ASSERT_TRUE(host.waitForCount(Delivery::Nmea, 3));
  host.gps()->stop();  // REQ_STATUS with no status callback
  // Cleanup returns only after earlier requests have been carried out, so the status request from
  // stop has been handled and the list of deliveries is final when it is examined.
  host.gps()->cleanup();
  for (const Delivery& d : host.deliveries()) EXPECT_EQ(d.kind, Delivery::Nmea);
  EXPECT_EQ(host.deliveries().size(), 3u);
  log.expectError(kTag, "no callback, keeping data until needed !");
}

TEST(GpsInit, StopWithoutStartPostsSessionEndAndClosesNothing) {
  kestrel_test::LogRecorder log;
  GpsHost host;
  ASSERT_NE(host.gps(), nullptr);
  // Descriptor 0 must survive: a zeroed state would name it as the port.
  const bool stdin_open = fcntl(0, F_GETFD) >= 0;
  ASSERT_EQ(host.init(), 0);
  EXPECT_EQ(host.state()->port_fd, -1);
  EXPECT_EQ(host.gps()->stop(), 0);
  ASSERT_TRUE(host.waitForCount(Delivery::Status, 1));
  const std::vector<Delivery> status = host.deliveries(Delivery::Status);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].status.status, GPS_STATUS_SESSION_END);
  EXPECT_EQ(status[0].status.size, sizeof(GpsStatus));
  EXPECT_TRUE(status[0].onCallbackThread);
  // Compares with the state before init instead of requiring an open descriptor 0, so the test
  // also runs where standard input was closed from the start.
  EXPECT_EQ(fcntl(0, F_GETFD) >= 0, stdin_open);
  host.gps()->cleanup();
}

TEST(GpsInit, FailsAndLeavesNothingWhenTheCallbackThreadCannotBeCreated) {
  struct Case {
    const char* name;
    gps_create_thread create;
    const char* error;
  };
  const Case cases[] = {
      {"create_thread_cb returns 0", noThread, "could not create callback thread: create_thread_cb returned 0"},
      {"no create_thread_cb", nullptr, "could not create callback thread: no create_thread_cb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrel_test::LogRecorder log;
    log.expectError(kTag, c.error);
    GpsHost host;
    ASSERT_NE(host.gps(), nullptr);
    // Both snapshots are taken after the module has been loaded and before init, so that any
    // difference found afterwards comes from the failed init alone.
    const size_t threads = processThreads();
    const std::set<int> fds = openDescriptors();
    GpsCallbacks cb = host.callbacks();
    cb.create_thread_cb = c.create;
    EXPECT_EQ(host.gps()->init(&cb), -1);
    EXPECT_EQ(log.texts(kTag, ANDROID_LOG_ERROR), (Texts{c.error}));
    EXPECT_EQ(processThreads(), threads) << "a thread was left running";
    EXPECT_EQ(openDescriptors(), fds) << "a descriptor was left open";
    EXPECT_EQ(host.state()->request_fds[0], -1);
    EXPECT_EQ(host.state()->request_fds[1], -1);
    // Cleanup runs on a helper thread so that a wait for a thread that does not exist becomes a
    // failed check after five seconds instead of a test run that hangs.
    EXPECT_TRUE(returnsWithin(milliseconds(5000), [&] { host.gps()->cleanup(); }))
        << "cleanup waits for a thread that never ran";
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_TRUE(host.deliveries().empty());

    // The module is as good as new: a full init works.
    ASSERT_EQ(host.init(), 0);
    EXPECT_TRUE(host.waitForCount(Delivery::Nmea, 1));
  }
}

TEST(GpsInit, ASecondInitEndsTheFirstChannelAfterItDeliveredWhatItHeld) {
  kestrel_test::LogRecorder log;
  GpsHost host;
  ASSERT_NE(host.gps(), nullptr);
  // One init and cleanup first: a sanitizer runtime starts a thread of its
  // own with the process's second thread.
  ASSERT_EQ(host.init(), 0);
  host.gps()->cleanup();
  // The thread is joined before the baseline is taken. Cleanup waits for the callback function to
  // end, but the thread around it belongs to the host and is the host's to join.
  ASSERT_TRUE(host.joinCallbackThread());
  host.clearDeliveries();
  const size_t threads = processThreads();
  const std::set<int> fds = openDescriptors();
  ASSERT_EQ(host.init(), 0);
  ASSERT_TRUE(host.waitForCount(Delivery::Nmea, 1));
  const std::vector<int> channel = added(fds, openDescriptors());
  EXPECT_EQ(channel.size(), 3u) << "the socket pair and an epoll set";
  for (int fd : channel) {
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << descriptorTarget(fd) << " is inherited by exec";
  }
  EXPECT_EQ(processThreads(), threads + 1);

  // The first channel still holds a sentence, stuck in the host, when the
  // second init comes.
  host.hold();
  host.feed("$GPXYZ,first\r\n");
  // The second init has to wait for the first channel to empty, and that channel is stuck until
  // release is called. This thread calls it 100 ms later; the test thread cannot, because it is
  // inside init by then.
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(100));
    host.release();
  });
  ASSERT_EQ(host.init(), 0);
  releaser.join();
  // Seven deliveries: three empty records from the first channel's init, the held sentence, and
  // three empty records from the second init. Those of the warm-up init were cleared above.
  ASSERT_TRUE(host.waitFor([](const std::vector<Delivery>& all) { return all.size() >= 7; }));
  std::this_thread::sleep_for(milliseconds(50));
  Texts sentences;
  for (const Delivery& d : host.deliveries(Delivery::Nmea)) sentences.push_back(d.sentence);
  EXPECT_EQ(sentences, (Texts{"", "$GPXYZ,first\r\n", ""}))
      << "the first channel delivers what it holds before the second begins";
  // One thread each for the warm-up, the first channel and the second channel.
  EXPECT_EQ(host.threadsCreated(), 3);
  EXPECT_TRUE(waitForProcessThreads(threads + 1))
      << processThreads() << " threads: the first callback thread is left behind";
  // Only the number of descriptors is compared here, because the second channel need not get the
  // same numbers as the first. After the cleanup below no channel is open, so there the sets
  // themselves must be equal.
  EXPECT_EQ(openDescriptors().size(), fds.size() + channel.size())
      << "descriptors of the first channel are left behind";

  host.gps()->cleanup();
  EXPECT_TRUE(host.callbackThreadReturned());
  EXPECT_TRUE(waitForProcessThreads(threads)) << processThreads() << " threads";
  EXPECT_EQ(openDescriptors(), fds);
}

TEST(GpsInit, AFailedWaitEndsTheCallbackThreadInOneLineWithoutSpinning) {
  kestrel_test::LogRecorder log;
  const std::string error = std::string("epoll_wait() unexpected error: ") + strerror(EINVAL);
  log.expectError(kTag, error);
  GpsHost host;
  ASSERT_NE(host.gps(), nullptr);
  const std::set<int> fds = openDescriptors();
  ASSERT_EQ(host.init(), 0);
  ASSERT_TRUE(host.waitForCount(Delivery::Nmea, 1));
  // The number of the epoll set is not taken from the module's state; it is found among the
  // descriptors that init added, by what /proc says each refers to.
  int epoll_fd = -1;
  for (int fd : added(fds, openDescriptors()))
    if (descriptorTarget(fd) == "anon_inode:[eventpoll]") epoll_fd = fd;
  ASSERT_GE(epoll_fd, 0) << "the callback thread's epoll set";

  // The set is closed under the thread, and its number now names a file
  // that epoll_wait refuses: the thread's next wait fails, at once or after
  // the next request wakes it.
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  // dup3 closes the old set and puts the new file on its number in one step, so no other thread
  // can take the number in between. The duplicate stays open when null_fd is closed. epoll_wait
  // reports EINVAL for a descriptor that is not an epoll set, which is the error declared above.
  ASSERT_EQ(dup3(null_fd, epoll_fd, O_CLOEXEC), epoll_fd);
  close(null_fd);
  host.feed("$GPXYZ,wake\r\n");
  ASSERT_TRUE(log.waitForLine(ANDROID_LOG_ERROR, kTag, error));
  // A loop that retried the failing wait without pause would use close to 0.3 s of CPU in this
  // interval, three times the limit. The count of exactly one error line below catches a loop that
  // retries more slowly.
  const double cpu_before = processCpuSeconds();
  std::this_thread::sleep_for(milliseconds(300));
  const double cpu = processCpuSeconds() - cpu_before;
  EXPECT_LT(cpu, 0.1) << "CPU seconds used in 0.3 s by an idle module";
  EXPECT_EQ(log.count(ANDROID_LOG_ERROR, kTag, error), 1u);
  EXPECT_TRUE(host.joinCallbackThread()) << "the callback thread did not leave its loop";

  // Posting finds no thread and is dropped; stop, start and cleanup return
  // at once, and a new init serves again.
  host.feed("$GPXYZ,lost\r\n");
  EXPECT_TRUE(returnsWithin(milliseconds(5000), [&] {
    host.gps()->stop();
    host.gps()->cleanup();
  }));
  for (const Delivery& d : host.deliveries()) EXPECT_NE(d.sentence, "$GPXYZ,lost\r\n");
  host.clearDeliveries();
  ASSERT_EQ(host.init(), 0);
  ASSERT_TRUE(host.waitForCount(Delivery::Nmea, 1));
  host.feed("$GPXYZ,again\r\n");
  // The second sentence is the one fed; the first is the empty one that the new init delivers.
  ASSERT_TRUE(host.waitForCount(Delivery::Nmea, 2));
  EXPECT_EQ(host.deliveries(Delivery::Nmea).back().sentence, "$GPXYZ,again\r\n");
}

// ---------------------------------------------------------------------------
// Status reports
// ---------------------------------------------------------------------------

TEST(GpsStatusReports, EveryReportOfAThousandCyclesReachesASlowHostInOrder) {
  // No receiver: start reports the engine on, stop the session's end.
  struct stat st;
  // lstat also succeeds for a symbolic link whose target is missing, so even a dangling
  // /dev/ttyGPS stops the test here.
  ASSERT_NE(lstat("/dev/ttyGPS", &st), 0) << "this machine has a /dev/ttyGPS, which start would open";
  constexpr char kMissing[] = "/nonexistent/gps";
  // Properties are shared by the whole process. They are cleared before use, so that no other
  // test's value counts, and again at the end, so that the missing path does not reach later
  // tests.
  standin::clear_properties();
  ASSERT_EQ(property_set("ro.kernel.android.gps", kMissing), 0);
  kestrel_test::LogRecorder log;
  log.expectError(kTag, std::string("Failed to open a GPS device (") + kMissing + ")");
  GpsHost host;
  ASSERT_NE(host.gps(), nullptr);
  ASSERT_EQ(host.init(), 0);
  ASSERT_TRUE(host.waitForCount(Delivery::Nmea, 1));
  host.clearDeliveries();

  // The host takes 20 ms per report while the cycles run back to back, so
  // nearly all of them wait at once. Once the cycles are done the host
  // speeds up, only to keep the test short.
  constexpr int kCycles = 1000;
  host.setDelay(milliseconds(20));
  for (int i = 0; i < kCycles; ++i) {
    // Start returns 0 although the device cannot be opened; the failure shows only in the log, and
    // the engine-on report is still posted.
    ASSERT_EQ(host.gps()->start(), 0);
    ASSERT_EQ(host.gps()->stop(), 0);
  }
  // Read before the delay is lifted, as the count would otherwise include fast deliveries. At 20
  // ms per report, 1000 deliveries need 20 s, so a smaller count shows that reports were really
  // waiting. All 2000 at that pace would take 40 s, longer than the 30 s allowed below.
  const size_t delivered_while_slow = host.deliveries().size();
  host.setDelay(milliseconds(0));
  ASSERT_TRUE(host.waitForCount(Delivery::Status, 2 * kCycles, std::chrono::seconds(30)))
      << host.deliveries().size() << " of " << 2 * kCycles;
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_LT(delivered_while_slow, static_cast<size_t>(kCycles)) << "the host was not behind";

  const std::vector<Delivery> all = host.deliveries();
  ASSERT_EQ(all.size(), 2u * kCycles);
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE("report " + std::to_string(i));
    ASSERT_EQ(all[i].kind, Delivery::Status);
    // Each cycle posts two reports, so even positions hold the engine-on report and odd ones the
    // session's end. One lost, doubled or swapped report breaks the pattern from that place on.
    ASSERT_EQ(all[i].status.status, i % 2 == 0 ? GPS_STATUS_ENGINE_ON : GPS_STATUS_SESSION_END);
    ASSERT_TRUE(all[i].onCallbackThread);
  }
  // Status reports must all arrive however far the host is behind, unlike fixes and sentences,
  // which may be dropped and counted.
  EXPECT_EQ(host.state()->dropped_status, 0u);
  standin::clear_properties();
}

// ---------------------------------------------------------------------------
// The callback channel
// ---------------------------------------------------------------------------

class GpsChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(host_.gps(), nullptr);
    ASSERT_EQ(host_.init(), 0);
    // The empty sentence is the last of the three records that init delivers, so once it is there
    // the other two are as well, and clearing leaves each test with an empty list and an idle
    // thread.
    ASSERT_TRUE(host_.waitForCount(Delivery::Nmea, 1));
    host_.clearDeliveries();
  }
  void writeRaw(const std::vector<uint8_t>& bytes) {
    // Writes straight into the module's posting end of the socket pair, past the code that
    // normally posts, so the callback thread reads these bytes as request codes. A short write
    // fails the check too.
    ASSERT_EQ(write(host_.state()->request_fds[0], bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  // Declared before host_ so that it is constructed first and destroyed last, covering everything
  // the host logs.
  kestrel_test::LogRecorder log_;
  GpsHost host_;
};

TEST_F(GpsChannel, CodesThatNameNoRequestAreReadAndIgnored) {
  writeRaw({1, 5, 7, 0x80, 0xFF, 1});
  // The sentence is posted behind the unknown codes, so its arrival shows that the thread has read
  // past them and kept running. Exactly one delivery shows that none of them was taken for a
  // request.
  host_.feed("$GPXYZ,1,2,3\r\n");
  ASSERT_TRUE(host_.waitForCount(Delivery::Nmea, 1));
  std::this_thread::sleep_for(milliseconds(50));
  const std::vector<Delivery> all = host_.deliveries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].sentence, "$GPXYZ,1,2,3\r\n");
}

TEST_F(GpsChannel, SentenceTimestampIsWholeSecondsWhenCarriedOut) {
  std::string line = "$GPXYZ,";
  // Pads the 7 characters of the prefix to 68; the line ending then makes 70.
  line.resize(68, 'x');
  line += "\r\n";
  ASSERT_EQ(line.size(), 70u);
  const int64_t before = nowMs();
  host_.feed(line);
  ASSERT_TRUE(host_.waitForCount(Delivery::Nmea, 1));
  const int64_t after = nowMs();
  const Delivery d = host_.deliveries(Delivery::Nmea)[0];
  EXPECT_EQ(d.sentence, line);
  EXPECT_EQ(d.timestamp % 1000, 0);
  // Cutting to whole seconds can put the timestamp up to 999 ms before the feed: with before =
  // 5400 and the request carried out at 5450, the sentence is stamped 5000. The upper bound needs
  // no such allowance because cutting only lowers the value.
  EXPECT_GE(d.timestamp, before - 1000);
  EXPECT_LE(d.timestamp, after);
}

TEST_F(GpsChannel, CleanupWaitsUntilEveryEarlierRequestIsCarriedOut) {
  host_.hold();
  // Each sentence has a different length, so text left over from a longer one, or two run
  // together, would not compare equal.
  const Texts fed = {"$GPXYZ,1\r\n", "$GPXYZ,22\r\n", "$GPXYZ,333\r\n", "$GPXYZ,4444\r\n"};
  for (const std::string& l : fed) host_.feed(l);
  std::atomic<bool> done{false};
  std::thread cleanup([&] {
    host_.gps()->cleanup();
    done.store(true);
  });
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(done.load()) << "cleanup returned while the host still held a callback";
  EXPECT_FALSE(host_.callbackThreadReturned());
  host_.release();
  cleanup.join();
  EXPECT_TRUE(host_.callbackThreadReturned());
  Texts got;
  for (const Delivery& d : host_.deliveries()) got.push_back(d.sentence);
  EXPECT_EQ(got, fed);
  // Posting after cleanup is dropped without a trace.
  host_.feed("$GPXYZ,late\r\n");
  EXPECT_EQ(host_.deliveries().size(), fed.size());
}

TEST_F(GpsChannel, AHangUpOfTheRequestPairEndsTheThread) {
  log_.expectError(kTag, "EPOLLERR or EPOLLHUP after epoll_wait()!");
  log_.expectError(kTag, "main loop terminated unexpectedly!");
  // Shutting down both directions of one end hangs up the other end too, which epoll reports as
  // EPOLLHUP, while both descriptors stay open. The thread therefore ends by itself, before any
  // cleanup, and cleanup must still leave both numbers at -1.
  ASSERT_EQ(shutdown(host_.state()->request_fds[0], SHUT_RDWR), 0);
  ASSERT_TRUE(log_.waitForLine(ANDROID_LOG_ERROR, kTag, "main loop terminated unexpectedly!"));
  EXPECT_TRUE(log_.contains(ANDROID_LOG_ERROR, kTag, "EPOLLERR or EPOLLHUP after epoll_wait()!"));
  ASSERT_TRUE(host_.joinCallbackThread());
  host_.gps()->cleanup();  // the thread is gone: nothing to wait for
  EXPECT_EQ(host_.state()->request_fds[0], -1);
  EXPECT_EQ(host_.state()->request_fds[1], -1);
}

// ---------------------------------------------------------------------------
// Delivery while the host is slow
// ---------------------------------------------------------------------------

// Second i of a fix series: a GSA naming satellite (i % 32) + 1 and an RMC at
// 12:00:00 + i whose latitude is 48 degrees 7.i minutes, so the fix's time
// tells which latitude belongs to it.
std::string gsaOf(int i) {
  // The satellite number runs from 1 to 32 and starts again: i = 0 and i = 32 both name satellite
  // 01, so their lines are identical.
  char s[96];
  snprintf(s, sizeof s, "$GPGSA,A,3,%02d,,,,,,,,,,,,2.5,1.3,2.1*39", i % 32 + 1);
  return s;
}
std::string rmcOf(int i) {
  // For i = 75 the line says 120115 and 4807.075, that is 12:01:15 and 48 degrees 7.075 minutes.
  // The three-digit fraction limits the series to i below 1000.
  char s[128];
  snprintf(s, sizeof s, "$GPRMC,12%02d%02d,A,4807.%03d,N,01131.000,E,022.4,084.4,230394,003.1,W*6A",
           i / 60, i % 60, i);
  return s;
}
constexpr int64_t kSeriesStartMs = 3920184000000;  // 2094-03-23 12:00:00 UTC: the year is 2000 + yy

// The drop lines the callback thread logged, summed per kind; each declared.
std::map<std::string, uint64_t> declareDrops(kestrel_test::LogRecorder& log) {
  std::map<std::string, uint64_t> sums;
  // The first group is the number dropped, the second the kind, such as "fixes". The whole text
  // must match, so other errors are neither summed nor declared as expected. One kind may be
  // logged several times, hence the sum, and a kind that was not dropped has no key in the result.
  const std::regex drop("host callbacks too slow: dropped ([0-9]+) undelivered (.*)");
  for (const std::string& text : log.texts(kTag, ANDROID_LOG_ERROR)) {
    std::smatch m;
    if (!std::regex_match(text, m, drop)) continue;
    sums[m[2]] += std::stoull(m[1]);
    log.expectError(kTag, text);
  }
  return sums;
}

TEST_F(GpsChannel, AStuckHostGetsWholeRecentRecordsAndNeverHoldsUpTheReader) {
  constexpr int kSeconds = 200;
  std::vector<std::string> sentences;
  for (int i = 0; i < kSeconds; ++i) {
    sentences.push_back(gsaOf(i) + "\r\n");
    sentences.push_back(rmcOf(i) + "\r\n");
  }
  host_.hold();
  // The feed must finish while the host is stuck: the reader never waits.
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::thread feeding([&] {
    for (const std::string& s : sentences) host_.feed(s);
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    done_cv.notify_all();
  });
  bool fed;
  {
    std::unique_lock<std::mutex> lock(mutex);
    fed = done_cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
  }
  // Released whether or not the feed finished in time. If the reader did wait for the host, this
  // lets it go on, so the join returns and the check after it reports the failure instead of the
  // test hanging.
  host_.release();
  feeding.join();
  ASSERT_TRUE(fed) << "the reader waited for the host";

  const gps_engine_state* st = host_.state();
  ASSERT_TRUE(host_.waitFor([&](const std::vector<Delivery>& all) {
    size_t fixes = 0, svs = 0, nmea = 0;
    for (const Delivery& d : all) {
      fixes += d.kind == Delivery::Location;
      svs += d.kind == Delivery::SvStatus;
      nmea += d.kind == Delivery::Nmea;
    }
    // Delivered and dropped must add up to what was fed: 200 fixes, 200 satellite reports and 400
    // sentences. Waiting for the sums, not for a number of deliveries, is necessary because how
    // many are dropped depends on timing.
    return fixes + st->dropped_locations == kSeconds && svs + st->dropped_sv_status == kSeconds &&
           nmea + st->dropped_nmea == sentences.size();
  })) << "every posted record is delivered or counted as dropped";
  std::this_thread::sleep_for(milliseconds(50));

  EXPECT_GT(st->dropped_locations, 0u);
  EXPECT_GT(st->dropped_nmea, 0u);
  const std::map<std::string, uint64_t> logged = declareDrops(log_);
  EXPECT_EQ(logged.count("fixes") ? logged.at("fixes") : 0, st->dropped_locations);
  EXPECT_EQ(logged.count("satellite reports") ? logged.at("satellite reports") : 0,
            st->dropped_sv_status);
  EXPECT_EQ(logged.count("sentences") ? logged.at("sentences") : 0, st->dropped_nmea);

  int last_fix = -1, last_sentence = -1;
  for (const Delivery& d : host_.deliveries()) {
    EXPECT_TRUE(d.onCallbackThread);
    EXPECT_FALSE(d.changedDuringCall) << "a record changed while the host read it";
    if (d.kind == Delivery::Location) {
      // The position and the time of one and the same RMC line.
      const int64_t i = (d.fix.timestamp - kSeriesStartMs) / 1000;
      ASSERT_GE(i, 0);
      ASSERT_LT(i, kSeconds);
      EXPECT_NEAR(d.fix.latitude, 48.0 + (7.0 + static_cast<double>(i) / 1000.0) / 60.0, 1e-9);
      EXPECT_EQ(d.fix.flags, GPS_LOCATION_HAS_LAT_LONG | GPS_LOCATION_HAS_SPEED |
                                 GPS_LOCATION_HAS_BEARING | GPS_LOCATION_HAS_ACCURACY);
      EXPECT_GT(i, last_fix) << "fixes out of order";
      last_fix = static_cast<int>(i);
    }
    if (d.kind == Delivery::Nmea) {
      // GSA lines repeat every 32 seconds: the sentence is the next fed
      // line with its text after the one delivered before.
      int index = -1;
      // The earliest match may be an older GSA line with the same text as the one delivered. That
      // does no harm: the index is then only too low, and the next search still finds the later
      // lines in front of it.
      for (size_t k = static_cast<size_t>(last_sentence + 1); k < sentences.size() && index < 0; ++k)
        if (sentences[k] == d.sentence) index = static_cast<int>(k);
      ASSERT_GE(index, 0) << "not a whole fed line, or out of order: " << d.sentence;
      last_sentence = index;
    }
  }
  EXPECT_EQ(last_fix, kSeconds - 1) << "the newest fix is never the one dropped";
  // The last line fed is the RMC of second 199, at index 399. Its time makes its text unique, so
  // this index can be reached only if the newest sentence was delivered.
  EXPECT_EQ(last_sentence, static_cast<int>(sentences.size()) - 1);
}

TEST_F(GpsChannel, ASlowHostStillGetsEveryRecordWhileItKeepsUp) {
  host_.setDelay(milliseconds(5));
  constexpr int kSeconds = 3;  // 3 fixes, 3 satellite reports, 6 sentences: no queue fills
  for (int i = 0; i < kSeconds; ++i) host_.feed(gsaOf(i) + "\r\n" + rmcOf(i) + "\r\n");
  ASSERT_TRUE(host_.waitForCount(Delivery::Nmea, 2 * kSeconds));
  ASSERT_TRUE(host_.waitForCount(Delivery::Location, kSeconds));
  const std::vector<Delivery> fixes = host_.deliveries(Delivery::Location);
  ASSERT_EQ(fixes.size(), static_cast<size_t>(kSeconds));
  for (int i = 0; i < kSeconds; ++i) EXPECT_EQ(fixes[i].fix.timestamp, kSeriesStartMs + 1000 * i);
  const std::vector<Delivery> svs = host_.deliveries(Delivery::SvStatus);
  ASSERT_EQ(svs.size(), static_cast<size_t>(kSeconds));
  // Satellite n sets bit n - 1: the third report names satellite 3, and its mask is 1 << 2, which
  // is 4.
  for (int i = 0; i < kSeconds; ++i) EXPECT_EQ(svs[i].sv.used_in_fix_mask, 1u << (i % 32));
  // Requests of one line arrive in the order they were posted.
  Texts kinds;
  for (const Delivery& d : host_.deliveries())
    kinds.push_back(d.kind == Delivery::Location ? "L" : d.kind == Delivery::SvStatus ? "S" : "N");
  // A GSA line posts its satellite report before its own sentence, and an RMC line its fix before
  // its own sentence, so each second gives S, N, L, N. The last sentence comes after the last fix,
  // so the list is complete once the waits above have succeeded.
  EXPECT_EQ(kinds, (Texts{"S", "N", "L", "N", "S", "N", "L", "N", "S", "N", "L", "N"}));
  EXPECT_EQ(host_.state()->dropped_locations + host_.state()->dropped_nmea +
                host_.state()->dropped_sv_status,
            0u);
}

}  // namespace
}  // namespace gps_test
