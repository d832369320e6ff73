// The parts of the simulated board that act on their own while a command
// runs: the GPS receiver replaying a capture, and the accelerometer's kernel
// driver producing samples while it is enabled. Each runs on a thread of
// its own that sleeps between its actions and stops when asked.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testbed/nmea_capture.h"
#include "testbed/sim/options.h"
#include "testbed/testbed.h"

namespace kestrel_sim {

// Sends a capture's bursts to the receiver's terminal at the capture's pace
// times `speed` (0: no pauses), once or in a loop. Bytes that do not fit in
// a line nobody reads are dropped, as a UART overruns.
class GpsFeeder {
 public:
  GpsFeeder(testbed::Terminal& port, std::vector<testbed::NmeaBurst> bursts, double speed,
            bool loop);
  ~GpsFeeder();  // stops and joins
  GpsFeeder(const GpsFeeder&) = delete;
  GpsFeeder& operator=(const GpsFeeder&) = delete;

  size_t bytesSent() const;
  size_t bytesDropped() const;

 private:
  void run();
  testbed::Terminal& port_;
  std::vector<testbed::NmeaBurst> bursts_;
  double speed_;
  bool loop_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  size_t sent_ = 0, dropped_ = 0;
  std::thread thread_;
};

// The accelerometer's driver: while the device's "enable" attribute reads
// 1, sends one sample (three axis events and a report) per period: the
// fixed rate if one was given, else the "poll_delay" the program wrote
// (nanoseconds; 200 ms until it writes one). Waits on the attribute files
// (inotify) while disabled, so an idle board uses no CPU.
class AccelFeeder {
 public:
  AccelFeeder(testbed::InputDevice& device, std::string sysfsHostDir,
              std::vector<Vector3> samples, double rateHz);
  ~AccelFeeder();
  AccelFeeder(const AccelFeeder&) = delete;
  AccelFeeder& operator=(const AccelFeeder&) = delete;

  size_t samplesSent() const;
  size_t samplesDropped() const;

 private:
  void run();
  testbed::InputDevice& device_;
  std::string dir_;
  std::vector<Vector3> samples_;
  double rateHz_;
  int stopFd_ = -1;  // eventfd: written to stop the thread
  mutable std::mutex mutex_;
  size_t sent_ = 0, dropped_ = 0;
  std::thread thread_;
};

// Reads a samples file: one "X Y Z" per line, '#' comments and blank lines
// skipped. Returns false with a reason in `why` on a bad line or no samples.
bool loadSamples(const std::string& path, std::vector<Vector3>* out, std::string* why);

}  // namespace kestrel_sim
