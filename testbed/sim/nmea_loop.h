// A capture replayed in a loop moves on in time, as a receiver's clock
// does: each pass is the capture with every time moved forward by the
// capture's span plus one fix interval per pass, the dates with them
// (across midnight, month and year ends), and the checksums made anew. A
// looped replay never goes back in time or repeats a time. A replay may
// also be re-dated to the present: every pass then moves by as much more.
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

  // The moment of the capture's first fix, in milliseconds since 1970
  // (UTC): its time of day, on the date of the first sentence that carries
  // one (RMC, ZDA) counted back to the first fix. A capture without a date
  // is taken as of 1970-01-01, one without a time as of its start.
  long long firstFixMs() const { return firstFix_; }

  // Re-dates the replay: the capture's first fix falls on `utcMs`
  // (milliseconds since 1970), to the second (at most a second before it),
  // and every time and date of every pass moves by the same whole seconds,
  // the capture's own fractions kept.
  void startAt(long long utcMs);

  // The bytes of `burst` (lines ending in CR LF) as sent in pass `pass`
  // (0: as captured, unless re-dated).
  std::string pass(const testbed::NmeaBurst& burst, long long pass) const;

 private:
  std::chrono::milliseconds interval_{1000};
  std::chrono::milliseconds step_{1000};
  long long firstFix_ = 0;
  long long shift_ = 0;  // ms every pass moves by besides the loop's step
};

// `sentence` (one line, without its line end) with its time moved forward
// by `ms` milliseconds: GGA, GNS and RMC's time in field 1 and GLL's in
// field 5, the fraction written with as many digits as it had; RMC's date
// (field 9, ddmmyy) and ZDA's (fields 2 to 4) moved on by the days the
// time crossed; a checksum made anew. Other sentences, and those whose
// time or date cannot be read, come back as they are.
std::string shiftSentence(const std::string& sentence, long long ms);

}  // namespace kestrel_sim
