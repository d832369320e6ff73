#include "testbed/sim/inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "testbed/sim/feeders.h"

namespace kestrel_sim {

namespace {

constexpr size_t kReadChunkBytes = 65536;
// A receiver's fixes follow each other by a second or so; a longer step in
// the capture's clock is no pause worth waiting for (a receiver restarted,
// two captures joined, a bad clock) and is replayed as one second.
constexpr std::chrono::milliseconds kLongestGap{60 * 1000};
constexpr std::chrono::milliseconds kJumpGap{1000};
// A time before the previous one is either a step back or the next day;
// the nearer reading wins.
constexpr std::chrono::milliseconds kHalfDay{12LL * 60 * 60 * 1000};
// The address of a sentence: a talker and a type, "GPGGA".
constexpr size_t kAddressChars = 5;

// "$GPGGA," or "$GPGGA*": a line that a receiver sent as a sentence.
bool isSentence(const std::string& line) {
  if (line.size() < kAddressChars + 2 || line[0] != '$') return false;
  for (size_t i = 1; i <= kAddressChars; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (!isupper(c) && !isdigit(c)) return false;
  }
  return line[kAddressChars + 1] == ',' || line[kAddressChars + 1] == '*';
}

// The lines of a burst (each ends in CR LF).
std::vector<std::string> burstLines(const std::string& bytes) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < bytes.size();) {
    size_t end = bytes.find("\r\n", start);
    if (end == std::string::npos) end = bytes.size();
    lines.push_back(bytes.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The first time of day a burst carries, or -1.
long long burstTime(const testbed::NmeaBurst& burst) {
  for (const std::string& line : burstLines(burst.bytes)) {
    const long long t = testbed::sentenceTimeMs(line);
    if (t >= 0) return t;
  }
  return -1;
}

std::string clockText(long long ms) {
  char text[16];
  snprintf(text, sizeof text, "%02lld:%02lld:%02lld", ms / 3600000 % 24, ms / 60000 % 60,
           ms / 1000 % 60);
  return text;
}

}  // namespace

bool readInputFile(const std::string& path, std::string* out, std::string* why) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *why = strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *why = "is a directory";
    return false;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = strerror(errno);
    return false;
  }
  out->clear();
  std::string chunk(kReadChunkBytes, '\0');
  for (;;) {
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(chunk.data(), static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

bool replayableBursts(const std::string& capture, std::vector<testbed::NmeaBurst>* bursts,
                      std::vector<std::string>* notes, std::string* why) {
  *bursts = testbed::splitCapture(capture);
  bool sentences = false;
  for (const testbed::NmeaBurst& burst : *bursts) {
    for (const std::string& line : burstLines(burst.bytes)) sentences |= isSentence(line);
  }
  if (!sentences) {
    *why = "holds no NMEA sentence (lines such as \"$GPGGA,...\")";
    return false;
  }
  long long previous = -1;
  for (size_t i = 0; i < bursts->size(); ++i) {
    testbed::NmeaBurst& burst = (*bursts)[i];
    const long long t = burstTime(burst);
    if (burst.gap > kLongestGap && previous >= 0 && t >= 0) {
      // splitCapture takes a time before the previous one as the next
      // day's; a step back shows as a gap of most of a day.
      const bool back = t < previous && burst.gap > kHalfDay;
      notes->push_back("the time " + std::string(back ? "goes back" : "jumps ahead") +
                       " from " + clockText(previous) + " to " + clockText(t) + " (burst " +
                       std::to_string(i + 1) + "): replayed as a pause of 1 s");
      burst.gap = kJumpGap;
    }
    if (t >= 0) previous = t;
  }
  return true;
}

bool loadInputs(const Options& o, Inputs* in, std::string* why) {
  std::string reason;
  if (!o.nmeaFile.empty()) {
    std::string capture;
    const std::string what = "--nmea " + o.nmeaFile + ": ";
    if (!readInputFile(o.nmeaFile, &capture, &reason)) {
      *why = what + reason;
      return false;
    }
    if (capture.empty()) {
      *why = what + "is empty";
      return false;
    }
    if (!replayableBursts(capture, &in->bursts, &in->captureNotes, &reason)) {
      *why = what + reason;
      return false;
    }
  }
  if (!o.accelFile.empty()) {
    if (!loadSamples(o.accelFile, &in->samples, &reason)) {
      *why = "--accel-file " + reason;
      return false;
    }
  } else {
    in->samples.push_back(o.accelVector.value_or(Vector3{0, 0, 256}));
  }
  if (!o.evemuFile.empty() && !loadEvemu(o.evemuFile, &in->recording, &reason)) {
    *why = "--evemu " + reason;
    return false;
  }
  if (!o.eepromFile.empty() && !in->eeprom.open(o.eepromFile, &reason)) {
    *why = "--eeprom " + o.eepromFile + ": " + reason;
    return false;
  }
  return true;
}

}  // namespace kestrel_sim
