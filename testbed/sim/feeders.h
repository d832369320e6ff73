// The parts of the simulated board that act on their own while a command
// runs: the GPS receiver replaying a capture, and the accelerometer's kernel
// driver producing samples while it is enabled. Each runs on a thread of
// its own that sleeps between its actions and stops when asked.
#pragma once

#include <linux/input.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testbed/nmea_capture.h"
#include "testbed/sim/options.h"
#include "testbed/testbed.h"

namespace kestrel_sim {

// The GPS receiver replaying a capture. The replay starts when a program
// first opens the receiver's node (a capture played to nobody would only
// pile up in the line) and sends one burst per fix: at the capture's pace
// times `speed`, or, with a speed of 0, each burst as soon as the program
// has read the one before. It plays once or in a loop, each pass moving the
// capture's times on (NmeaLoop). After a single
// pass, once the program has read everything, the receiver hangs up (its
// reader sees end of file, as when a receiver is unplugged) unless
// `keepOpen`. With `now`, the capture is re-dated at that first open, so
// that its first fix falls on that moment (NmeaLoop::startAt). Bytes the
// line cannot take are dropped, as a UART overruns a
// port nobody reads; stop() counts what the program never read, so that
// every byte that did not reach it shows in summary().
class GpsFeeder {
 public:
  // `lineHostPath`: the receiver's node in the bench (Board::hostPath),
  // through which the feeder sees the program open it and measures what
  // it has not read yet.
  GpsFeeder(testbed::Terminal& port, std::string lineHostPath,
            std::vector<testbed::NmeaBurst> bursts, double speed, bool loop, bool keepOpen,
            bool now = false);
  ~GpsFeeder();  // stop()
  GpsFeeder(const GpsFeeder&) = delete;
  GpsFeeder& operator=(const GpsFeeder&) = delete;

  // Ends the replay and counts what is left unread in the line. Called once
  // the command has ended; later calls do nothing.
  void stop();

  // One line: the bytes delivered (of how many), those not delivered and
  // why (dropped by a full line, left unread, never sent), and whether the
  // receiver hung up.
  std::string summary() const;

 private:
  void run();
  // Waits until a program opens the receiver; false when stopped first.
  bool waitForOpen();
  // The receiver's inotify events that came since the last call: their
  // masks or-ed.
  uint32_t takeEvents();
  // Offers one burst's bytes to the line and counts what it took.
  void send(const std::string& bytes);
  // The pause before a burst `gap` after the one before, at our speed.
  std::chrono::milliseconds pace(std::chrono::milliseconds gap) const;
  // Waits `time`; false when stopped first.
  bool pause(std::chrono::milliseconds time);
  // Waits until the program has read everything in the line; false when
  // stopped first.
  bool waitUntilRead();
  // Bytes waiting in the line for the program; -1 when it cannot be told.
  long long unreadBytes() const;
  // Reads what is left in the line and returns how much it was.
  size_t readOutUnread() const;

  testbed::Terminal& port_;
  std::string linePath_;
  std::vector<testbed::NmeaBurst> bursts_;
  double speed_;
  bool loop_;
  bool keepOpen_;
  bool now_;
  size_t total_ = 0;  // bytes of one pass
  int stopFd_ = -1;   // eventfd: written to stop the thread
  int watchFd_ = -1;  // inotify on the receiver's node: its first open, then its reads
  // The feeder thread's own: when it last wrote, and whether the program
  // has read since.
  std::chrono::steady_clock::time_point lastWrite_;
  bool readSinceWrite_ = false;
  mutable std::mutex mutex_;  // guards the state and counts below
  bool opened_ = false, hungUp_ = false;
  size_t attempted_ = 0, sent_ = 0, dropped_ = 0, unread_ = 0;
  std::thread thread_;
};

// The thread of an input device's driver that acts on the device's
// attributes (its sysfs directory): it watches the directory (inotify) so
// that it can sleep until an attribute changes, stops when asked, and
// sends reports as evdev does, counting those sent and dropped. The
// driver's own logic is `body`, run on the thread once the watch is set up.
class DriverThread {
 public:
  enum class Wake {
    kStop,       // asked to stop (or waiting failed): `body` returns
    kLookAgain,  // an attribute changed (or the wait was interrupted)
    kTimeout,    // the time given ran out
  };

  // Starts the thread. `device` names the device in the message when the
  // watch cannot be set up ("the accelerometer"), `what` the thing in the
  // message when it cannot be stopped ("the accelerometer's replay").
  DriverThread(std::string sysfsHostDir, std::string device, std::string what,
               std::function<void(DriverThread&)> body);
  ~DriverThread();  // stops and joins
  DriverThread(const DriverThread&) = delete;
  DriverThread& operator=(const DriverThread&) = delete;

  // The contents of the attribute file `name` ("" when it cannot be read).
  std::string attribute(const char* name) const;
  // Waits for a stop, an attribute change or `timeout` (nullptr: no limit).
  // Called on the thread only.
  Wake wait(const timespec* timeout);
  // Sends one report (its events up to and including SYN_REPORT), all
  // stamped with the time now, and counts it as sent, or as dropped when
  // it overflowed a reader's queue (that reader gets SYN_DROPPED from
  // evdev). Called on the thread only.
  void send(testbed::InputDevice& device, std::vector<input_event> report);

  size_t sent() const;
  size_t dropped() const;

 private:
  void run();
  std::string dir_;
  std::string device_, what_;
  std::function<void(DriverThread&)> body_;
  int stopFd_ = -1;        // eventfd: written to stop the thread
  int watchFd_ = -1;       // inotify on the attributes; the thread's own
  mutable std::mutex mutex_;
  size_t sent_ = 0, dropped_ = 0;
  std::thread thread_;
};

// The accelerometer's driver: while the device's "enable" attribute reads
// 1, sends one sample (three axis events and a report) per period: the
// fixed rate if one was given, else the "poll_delay" the program wrote
// (nanoseconds; 200 ms until it writes one). Waits on the attribute files
// (inotify) while disabled, so an idle board uses no CPU. Adds to each axis
// of each sample up to `noise` counts either way, drawn from a generator
// with a fixed seed, so that runs repeat: no real part is perfectly still,
// and the input core passes on only the values that change.
class AccelFeeder {
 public:
  AccelFeeder(testbed::InputDevice& device, std::string sysfsHostDir,
              std::vector<Vector3> samples, double rateHz, int noise = 0);
  AccelFeeder(const AccelFeeder&) = delete;
  AccelFeeder& operator=(const AccelFeeder&) = delete;

  size_t samplesSent() const { return driver_.sent(); }
  size_t samplesDropped() const { return driver_.dropped(); }

 private:
  void run(DriverThread& driver);
  testbed::InputDevice& device_;
  std::vector<Vector3> samples_;
  double rateHz_;
  int noise_;
  DriverThread driver_;  // last: its thread stops before the rest goes
};

// Reads a samples file: one "X Y Z" per line, '#' comments and blank lines
// skipped. Returns false with a reason in `why` on a bad line or no samples.
bool loadSamples(const std::string& path, std::vector<Vector3>* out, std::string* why);

}  // namespace kestrel_sim
