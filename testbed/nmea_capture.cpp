/*
 * Reads the time of day out of NMEA sentences and uses it to cut a recorded capture into bursts. A
 * change of time opens a new burst, which stores the gap since the previous time; sentences
 * without a usable time join the burst already open. A time of -1 means none was found.
 */
#include "testbed/nmea_capture.h"

#include <cctype>
#include <sstream>

namespace testbed {

namespace {

constexpr long long kMsPerDay = 24LL * 60 * 60 * 1000;

// Field `index` of a sentence (0 is the address, "$GPGGA"), without the
// checksum.
std::string field(const std::string& sentence, size_t index) {
  // Each pass moves start just past the next comma: in "$GPGGA,123519,N" index 1 gives "123519".
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    start = sentence.find(',', start);
    if (start == std::string::npos) return "";
    ++start;
  }
  size_t end = sentence.find_first_of(",*\r\n", start);
  return sentence.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// hhmmss[.sss] to milliseconds, or -1.
long long parseTime(const std::string& text) {
  if (text.size() < 6) return -1;
  for (size_t i = 0; i < 6; ++i) {
    if (!isdigit(static_cast<unsigned char>(text[i]))) return -1;
  }
  const int h = (text[0] - '0') * 10 + (text[1] - '0');
  const int m = (text[2] - '0') * 10 + (text[3] - '0');
  const int s = (text[4] - '0') * 10 + (text[5] - '0');
  if (h > 23 || m > 59 || s > 60) return -1;
  long long ms = ((h * 60LL + m) * 60 + s) * 1000;
  if (text.size() > 6) {
    if (text[6] != '.') return -1;
    // Fraction digits weigh 100, 10 and 1 ms, then 0, so ".25" adds 250 and digits after the third
    // are checked but add nothing.
    long long scale = 100;
    for (size_t i = 7; i < text.size(); ++i) {
      if (!isdigit(static_cast<unsigned char>(text[i]))) return -1;
      ms += (text[i] - '0') * scale;
      scale /= 10;
    }
  }
  return ms;
}

}  // namespace

long long sentenceTimeMs(const std::string& sentence) {
  if (sentence.size() < 6 || sentence[0] != '$') return -1;
  const std::string type = sentence.substr(3, 3);  // after the talker
  if (type == "GGA" || type == "RMC" || type == "GNS" || type == "ZDA") {
    return parseTime(field(sentence, 1));
  }
  if (type == "GLL") return parseTime(field(sentence, 5));
  return -1;
}

std::vector<NmeaBurst> splitCapture(const std::string& capture) {
  std::vector<NmeaBurst> bursts;
  std::istringstream lines(capture);
  std::string line;
  long long burstTime = -1;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const long long t = sentenceTimeMs(line);
    // The first line kept opens a burst even without a time; the first timed sentence after it
    // then opens another, whose gap is left at its default.
    if (bursts.empty() || (t >= 0 && t != burstTime)) {
      NmeaBurst burst;
      if (!bursts.empty() && t >= 0 && burstTime >= 0) {
        long long gap = t - burstTime;
        // The clock restarts at midnight: from 235959 to 000000 the difference is -86399000, which
        // becomes 1000 ms.
        if (gap < 0) gap += kMsPerDay;
        burst.gap = std::chrono::milliseconds(gap);
      }
      bursts.push_back(std::move(burst));
      if (t >= 0) burstTime = t;
    }
    bursts.back().bytes += line + "\r\n";
  }
  return bursts;
}

}  // namespace testbed
