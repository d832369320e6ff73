// A recorded NMEA capture, cut into the bursts a receiver sends once per fix.
//
// A receiver sends its sentences in bursts, one burst per fix time. A burst
// begins at each sentence whose UTC time differs from the burst before it
// (GGA, RMC, GNS and ZDA carry it in field 1, GLL in field 5); sentences
// without a time join the current burst. Lines starting with '#' are the
// recorder's comments and are left out; every line is sent with the CR LF
// ending of the wire.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testbed {

struct NmeaBurst {
  // Time since the previous burst by the capture's clock: 0 for the first
  // and for a burst before which no time was read; a time earlier than the
  // previous one is taken as the next day's (the midnight roll-over).
  std::chrono::milliseconds gap{0};
  std::string bytes;
};

// Cuts `capture` into bursts. Never fails: text that is no NMEA is passed
// through as it is, in the burst it falls in.
std::vector<NmeaBurst> splitCapture(const std::string& capture);

// The UTC time of day of `sentence` in milliseconds, or -1 when it carries
// none (or an unreadable one).
long long sentenceTimeMs(const std::string& sentence);

}  // namespace testbed
