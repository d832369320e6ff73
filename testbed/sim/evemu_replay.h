// Replaying an evemu recording into the accelerometer's input device: what
// `evemu-record` wrote of a real device (or of the simulated one) comes
// back as the driver's reports, at the recorded pace.
#pragma once

#include <linux/input.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "testbed/sim/feeders.h"
#include "testbed/testbed.h"

namespace kestrel_sim {

// One report of the driver: its events up to and including SYN_REPORT, and
// the time since the previous report was made (0 for the first).
struct EvemuReport {
  std::chrono::microseconds gap{0};
  std::vector<input_event> events;  // times are set when they are sent
};

// Reads the event lines of an evemu recording:
//   E: SEC.USEC TYPE CODE VALUE
// with SEC.USEC the time (six digits of microseconds), TYPE and CODE in
// hexadecimal, VALUE in decimal; anything after them on the line (evemu's
// "# ..." comment) is ignored. Comment lines ('#') and the device's
// description (N:, I:, P:, B:, A:, L:, S: lines) are skipped. Only events
// the accelerometer reports are accepted (EV_ABS ABS_X, ABS_Y, ABS_Z and
// EV_SYN SYN_REPORT); events after the last SYN_REPORT form a last report.
// Returns true with the reports; false with a reason naming `name` and the
// line when a line is malformed, holds an event the device does not
// report, or goes back in time, or when there is no event at all.
bool parseEvemu(const std::string& text, const std::string& name, std::vector<EvemuReport>* out,
                std::string* why);

// Reads and parses the recording at `path`; false with a reason when it
// cannot be read or does not parse.
bool loadEvemu(const std::string& path, std::vector<EvemuReport>* out, std::string* why);

// The accelerometer's driver replaying recorded reports: while the device's
// "enable" attribute reads 1 it sends the reports one by one, each after
// its recorded gap, stamped with the time it is sent (evdev's clock); while
// it reads 0 the replay pauses where it is. Once the last report is sent
// the device stays silent. A report that finds the reader's queue full is
// dropped and the next one is preceded by SYN_DROPPED, as evdev does.
// Waits on the attribute files (inotify) and on the next report's time, so
// it uses no CPU in between.
class EvemuFeeder {
 public:
  EvemuFeeder(testbed::InputDevice& device, std::string sysfsHostDir,
              std::vector<EvemuReport> reports);
  EvemuFeeder(const EvemuFeeder&) = delete;
  EvemuFeeder& operator=(const EvemuFeeder&) = delete;

  size_t reportsSent() const { return driver_.sent(); }
  size_t reportsDropped() const { return driver_.dropped(); }
  size_t reportsRecorded() const { return reports_.size(); }

 private:
  void run(DriverThread& driver);
  testbed::InputDevice& device_;
  std::vector<EvemuReport> reports_;
  DriverThread driver_;  // last: its thread stops before the rest goes
};

}  // namespace kestrel_sim
