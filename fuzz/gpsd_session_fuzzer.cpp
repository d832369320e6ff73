// The gpsd service's sessions: whatever a client sends, in any chunking,
// between reports published for it and output taken in any amounts.
//
// Checked: the output waiting never passes its bound, and answers alone
// never overflow it (only a report that finds no room does); a session
// that is closing or overflowed never opens again, and one that is not
// reading offers no room for input; every line the session writes is a
// report it was given or one of gpsd's objects that keeps its class's
// definition, as JSON of well-formed UTF-8 (a request's bytes, whatever
// they are, never break an answer's JSON).
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "hal/gpsd/session.h"
#include "tests/hal/gpsd_schema.h"
#include "tests/hal/json.h"

using kestrel_gpsd::Report;
using kestrel_gpsd::Session;
using kestrel_gpsd::SessionState;

namespace {

const char kDevice[] = "/system/lib/hw/gps.kestrelm.so";
const std::string kVersion =
    "{\"class\":\"VERSION\",\"release\":\"kestrel-hal\",\"rev\":\"1.0\",\"proto_major\":3,\"proto_minor\":14}\n";
const std::string kDevices = std::string("{\"class\":\"DEVICES\",\"devices\":[{\"class\":\"DEVICE\",\"path\":\"") +
                             kDevice + "\",\"activated\":\"2014-12-31T07:07:19.000Z\"}]}\n";
const std::string kNoFix = std::string("{\"class\":\"TPV\",\"device\":\"") + kDevice + "\",\"mode\":0}";
const std::string kTpv = std::string("{\"class\":\"TPV\",\"device\":\"") + kDevice +
                         "\",\"mode\":3,\"time\":\"2014-12-31T03:07:19.000Z\",\"lat\":-37.7,\"lon\":175.3}";
const std::string kSky = std::string("{\"class\":\"SKY\",\"device\":\"") + kDevice +
                         "\",\"satellites\":[{\"PRN\":17,\"el\":72,\"az\":207,\"ss\":32,\"used\":true}]}";
const std::string kSentence = "$GPGSA,A,3,01,06,13,17,20,26,28,30,,,,,1.8,0.9,1.5*3A";

// Checks each whole line of `out` from `*checked` on, and moves it past them.
void checkLines(const std::string& out, size_t* checked) {
  for (size_t end; (end = out.find('\n', *checked)) != std::string::npos; *checked = end + 1) {
    std::string line = out.substr(*checked, end - *checked);
    if (line == kSentence + "\r") continue;
    FUZZ_CHECK(line == kTpv || line == kSky || line.compare(0, 9, "{\"class\":") == 0,
               "a line that is neither a report nor an object: %s", line.c_str());
    std::optional<hal_test::Json> j = hal_test::parseJson(line);
    FUZZ_CHECK(j.has_value(), "not JSON: %s", line.c_str());
    const std::vector<std::string> problems = hal_test::gpsdProblems(*j);
    FUZZ_CHECK(problems.empty(), "%s: %s", problems.empty() ? "" : problems[0].c_str(), line.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static Session session;  // 72 KiB: not on the stack
  static std::vector<char> scratch(Session::kAnswerBytes);
  kestrel_gpsd::ServiceFacts facts{kVersion.data(), kVersion.size(), kDevices.data(), kDevices.size(),
                                   kDevice, kNoFix.data(), kNoFix.size()};
  kestrel_gpsd::AnswerContext context{&facts, nullptr, 0, nullptr, 0, 1420009639000, scratch.data()};
  session.begin(facts);
  std::string out;
  size_t checked = 0;
  SessionState last = session.state();
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0: {
        // What the client sent, as the service hands it over: as much as
        // the session has room for, while it reads.
        const std::string bytes = in.ConsumeRandomLengthString(8192);
        for (size_t at = 0; at < bytes.size();) {
          size_t room = 0;
          char* space = session.input(&room);
          FUZZ_CHECK(room == 0 || session.reading(), "room for input while not reading");
          if (room == 0) break;
          const size_t n = std::min(room, bytes.size() - at);
          memcpy(space, bytes.data() + at, n);
          at += n;
          FUZZ_CHECK(session.received(n, context) >= 0, "answered fewer than none");
          FUZZ_CHECK(session.state() != SessionState::Overflowed || last == SessionState::Overflowed,
                     "answers overflowed the output");
        }
        break;
      }
      case 1: {
        const int kind = in.ConsumeIntegralInRange(0, 2);
        const std::string& report = kind == 0 ? kTpv : kind == 1 ? kSky : kSentence;
        session.deliver(static_cast<Report>(kind), report.data(), report.size());
        break;
      }
      case 2: {
        size_t want = in.ConsumeIntegralInRange<size_t>(0, Session::kOutputBytes);
        while (want > 0) {
          size_t n = 0;
          const char* p = session.pending(&n);
          if (n == 0) break;
          if (n > want) n = want;
          out.append(p, n);
          session.sent(n);
          want -= n;
        }
        // As the client reads, the requests that waited for room go on.
        session.resume(context);
        FUZZ_CHECK(session.state() != SessionState::Overflowed || last == SessionState::Overflowed,
                   "answers overflowed the output");
        checkLines(out, &checked);
        break;
      }
      case 3:
        // The latest reports, for POLL.
        context.latestTpv = kTpv.data();
        context.latestTpvLength = in.ConsumeBool() ? kTpv.size() : 0;
        context.latestSky = kSky.data();
        context.latestSkyLength = in.ConsumeBool() ? kSky.size() : 0;
        break;
    }
    FUZZ_CHECK(session.pendingBytes() <= Session::kOutputBytes, "%zu bytes wait",
               session.pendingBytes());
    const SessionState now = session.state();
    FUZZ_CHECK(last == SessionState::Open || now != SessionState::Open, "a closed session opened again");
    FUZZ_CHECK(last != SessionState::Overflowed || now == SessionState::Overflowed,
               "an overflowed session recovered");
    last = now;
  }
  return 0;
}
