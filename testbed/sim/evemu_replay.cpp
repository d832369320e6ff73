#include "testbed/sim/evemu_replay.h"

#include <time.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kestrel_sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUsecDigits = 6;  // evemu writes the microseconds as %06u
// Far beyond any recording (as a wall-clock time, the year 2106), small
// enough that a recording's whole span fits the replay's clock (steady_clock
// counts 292 years of nanoseconds), which moves on by each report's gap.
constexpr unsigned long long kMaxSeconds = 4294967295ULL;
// The longest gap between two reports: a replay of a longer silence would
// only stall, and a gap beyond 292 years could not even be waited for.
constexpr long long kMaxGapUs = 86400LL * 1000000;
constexpr char kDescriptionKinds[] = "NIPBALS";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

const char* skipBlanks(const char* p) {
  while (isBlank(*p)) ++p;
  return p;
}

// Reads a number in `base` at `*p` that must start with a digit (or a
// minus sign when `negativeAllowed`) and end at a blank or the line's end.
bool readNumber(const char** p, int base, bool negativeAllowed, long long min, long long max,
                long long* out) {
  const char* s = skipBlanks(*p);
  const bool minus = *s == '-';
  if ((minus && !negativeAllowed) || !isxdigit(static_cast<unsigned char>(s[minus ? 1 : 0]))) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const long long v = strtoll(s, &end, base);
  if (errno != 0 || (*end != '\0' && !isBlank(*end)) || v < min || v > max) return false;
  *out = v;
  *p = end;
  return true;
}

// "SEC.USEC" at `*p`, in microseconds.
bool readTime(const char** p, long long* us) {
  const char* s = skipBlanks(*p);
  if (!isdigit(static_cast<unsigned char>(*s))) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long seconds = strtoull(s, &end, 10);
  if (errno != 0 || *end != '.' || seconds > kMaxSeconds) return false;
  long long micro = 0;
  const char* digits = end + 1;
  for (int i = 0; i < kUsecDigits; ++i) {
    if (!isdigit(static_cast<unsigned char>(digits[i]))) return false;
    micro = micro * 10 + (digits[i] - '0');
  }
  if (!isBlank(digits[kUsecDigits])) return false;
  *us = static_cast<long long>(seconds) * 1000000 + micro;
  *p = digits + kUsecDigits;
  return true;
}

bool reportedByTheAccelerometer(long long type, long long code) {
  return (type == EV_ABS && code >= ABS_X && code <= ABS_Z) ||
         (type == EV_SYN && code == SYN_REPORT);
}

}  // namespace

bool parseEvemu(const std::string& text, const std::string& name, std::vector<EvemuReport>* out,
                std::string* why) {
  std::vector<EvemuReport> reports;
  EvemuReport current;
  long long previousUs = -1;    // time of the previous event
  long long lastReportUs = -1;  // time of the previous SYN_REPORT
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  auto fail = [&](const std::string& reason) {
    *why = name + ":" + std::to_string(number) + ": " + reason;
    return false;
  };
  while (std::getline(lines, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line.size() >= 2 && line[1] == ':' && strchr(kDescriptionKinds, line[0]) != nullptr) {
      continue;  // the recorded device's description: ours is the board's
    }
    if (line.compare(0, 3, "E: ") != 0) {
      return fail("not a line of an evemu recording (want \"E: SEC.USEC TYPE CODE VALUE\")");
    }
    const char* p = line.c_str() + 3;
    long long us = 0, type = 0, code = 0, value = 0;
    if (!readTime(&p, &us)) {
      return fail("bad time (want SEC.USEC with six digits after the point, SEC at most "
                  "4294967295)");
    }
    if (!readNumber(&p, 16, false, 0, EV_MAX, &type)) return fail("bad event type (want hex)");
    if (!readNumber(&p, 16, false, 0, KEY_MAX, &code)) return fail("bad event code (want hex)");
    if (!readNumber(&p, 10, true, INT32_MIN, INT32_MAX, &value)) {
      return fail("bad value (want a 32-bit decimal number)");
    }
    if (!reportedByTheAccelerometer(type, code)) {
      char event[32];
      snprintf(event, sizeof event, "%04llx %04llx", type, code);
      return fail(std::string("event ") + event +
                  " is not one the accelerometer reports (EV_ABS ABS_X, ABS_Y, ABS_Z; EV_SYN "
                  "SYN_REPORT)");
    }
    if (us < previousUs) return fail("time goes back");
    previousUs = us;
    input_event e{};
    e.type = static_cast<uint16_t>(type);
    e.code = static_cast<uint16_t>(code);
    e.value = static_cast<int32_t>(value);
    current.events.push_back(e);
    if (lastReportUs >= 0 && us - lastReportUs > kMaxGapUs) {
      return fail("the time jumps ahead by more than a day since the previous report");
    }
    if (type == EV_SYN) {
      current.gap = std::chrono::microseconds(lastReportUs < 0 ? 0 : us - lastReportUs);
      lastReportUs = us;
      reports.push_back(std::move(current));
      current = EvemuReport();
    }
  }
  if (!current.events.empty()) {
    current.gap = std::chrono::microseconds(lastReportUs < 0 ? 0 : previousUs - lastReportUs);
    reports.push_back(std::move(current));
  }
  if (reports.empty()) {
    *why = name + " holds no events (no \"E:\" lines)";
    return false;
  }
  *out = std::move(reports);
  return true;
}

bool loadEvemu(const std::string& path, std::vector<EvemuReport>* out, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parseEvemu(text.str(), path, out, why);
}

// ---------------------------------------------------------------------------

EvemuFeeder::EvemuFeeder(testbed::InputDevice& device, std::string sysfsHostDir,
                         std::vector<EvemuReport> reports)
    : device_(device), reports_(std::move(reports)),
      driver_(std::move(sysfsHostDir), "the accelerometer", "the accelerometer's replay",
              [this](DriverThread& driver) { run(driver); }) {}

void EvemuFeeder::run(DriverThread& driver) {
  size_t next = 0;
  bool wasOn = false;
  Clock::time_point due{};
  while (next < reports_.size()) {
    const std::string enable = driver.attribute("enable");
    const bool on = !enable.empty() && enable[0] == '1';
    // Switched on: the next report comes its gap after now, as the driver
    // starts measuring again.
    if (on && !wasOn) due = Clock::now() + reports_[next].gap;
    wasOn = on;

    timespec timeout{};
    if (on) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(due - Clock::now());
      if (left.count() > 0) {
        timeout.tv_sec = static_cast<time_t>(left.count() / 1000000000);
        timeout.tv_nsec = static_cast<long>(left.count() % 1000000000);
      }
    }
    const DriverThread::Wake wake = driver.wait(on ? &timeout : nullptr);
    if (wake == DriverThread::Wake::kStop) break;
    if (!on || wake != DriverThread::Wake::kTimeout || Clock::now() < due) continue;

    driver.send(device_, reports_[next].events);
    if (++next < reports_.size()) due += reports_[next].gap;
  }
}

}  // namespace kestrel_sim
