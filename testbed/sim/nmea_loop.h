// A capture replayed in a loop moves on in time, as a receiver's clock
// does: each pass is the capture with every time moved forward by the
// capture's span plus one fix interval per pass, the dates with them
// (across midnight, month and year ends), and the checksums made anew. A
// looped replay never goes back in time or repeats a time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "testbed/nmea_capture.h"

namespace kestrel_sim {

class NmeaLoop {
 public:
  explicit NmeaLoop(const std::vector<testbed::NmeaBurst>& bursts);

  // The capture's fix interval: the shortest step between the times of two
  // bursts (one second when it shows none). Also the pause between passes.
  std::chrono::milliseconds interval() const { return interval_; }
  // How far each pass moves the times: the span from the first burst's
  // time to the last's, plus one interval.
  std::chrono::milliseconds step() const { return step_; }

  // The bytes of `burst` (lines ending in CR LF) as sent in pass `pass`
  // (0: as captured).
  std::string pass(const testbed::NmeaBurst& burst, long long pass) const;

 private:
  std::chrono::milliseconds interval_{1000};
  std::chrono::milliseconds step_{1000};
};

// `sentence` (one line, without its line end) with its time moved forward
// by `ms` milliseconds: GGA, GNS and RMC's time in field 1 and GLL's in
// field 5, the fraction written with as many digits as it had; RMC's date
// (field 9, ddmmyy) and ZDA's (fields 2 to 4) moved on by the days the
// time crossed; a checksum made anew. Other sentences, and those whose
// time or date cannot be read, come back as they are.
std::string shiftSentence(const std::string& sentence, long long ms);

}  // namespace kestrel_sim
