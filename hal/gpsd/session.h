// One client of the gpsd service: the requests it sends and what it is
// sent (answers, and the reports its watch asks for), with every buffer of
// fixed size. No I/O: the service hands it what it read and sends what it
// queued.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hal/gpsd/handoff.h"
#include "hal/gpsd/requests.h"

namespace kestrel_gpsd {

// What the service tells every client, fixed when it starts. Each text is
// whole lines (a JSON object and '\n') except noFixTpv, one object without
// its line end.
struct ServiceFacts {
  const char* version;  // VERSION, sent first
  size_t versionLength;
  const char* devices;  // DEVICES, listing the one device
  size_t devicesLength;
  const char* devicePath;  // that device's path
  const char* noFixTpv;    // a TPV of mode 0, for a POLL before any fix
  size_t noFixTpvLength;
};

// What an answer may need besides the client's own state.
struct AnswerContext {
  const ServiceFacts* facts;
  const char* latestTpv;  // the last TPV and SKY published; length 0: none yet
  size_t latestTpvLength;
  const char* latestSky;
  size_t latestSkyLength;
  int64_t nowMs;  // the time, ms since 1970, for POLL
  char* scratch;  // room to build one answer, kAnswerBytes at least
};

// A client's watch: what it asked to be sent.
struct Watch {
  bool enable = false;
  bool json = false;  // TPV and SKY objects
  bool nmea = false;  // each sentence as the module reported it
  int raw = 0;        // 1 or 2: the same sentences (the module gives text only)
  bool watched = false;  // a ?WATCH enabled it once: POLL reports the device
};

// The life of a session:
//   Open -> Closing     a request too long: its error is queued, nothing more is read
//   Open -> Overflowed  its pending output would pass kOutputBytes
//   Closing -> Overflowed
// The service closes a Closing session once its output is sent, and an
// Overflowed one at once.
enum class SessionState { Open, Closing, Overflowed };

class Session {
 public:
  // What waits for a client that does not read: answers and reports
  // alike. Past it the client is closed, as gpsd drops a client that
  // cannot keep up.
  static constexpr size_t kOutputBytes = 64 * 1024;
  // The longest answer: a POLL with a TPV and a SKY of the longest.
  static constexpr size_t kAnswerBytes = 2 * Handoff::kMaxReportBytes + 1024;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A new connection: everything reset, VERSION queued.
  void begin(const ServiceFacts& facts);

  // Takes bytes the client sent and answers each whole request. Returns
  // how many requests were answered.
  int receive(const char* bytes, size_t length, const AnswerContext& context);

  // Queues a report when the watch asks for it: TPV and SKY with "json",
  // sentences (with CR LF) with "nmea" or "raw".
  void deliver(Report kind, const char* bytes, size_t length);

  SessionState state() const { return state_; }
  const Watch& watch() const { return watch_; }
  // Whether more requests are read from the client.
  bool reading() const { return state_ == SessionState::Open; }

  // The queued output: the first contiguous part of it, and its length (0:
  // nothing waits). sent(n) drops the first n bytes.
  const char* pending(size_t* length) const;
  size_t pendingBytes() const { return outLength_; }
  void sent(size_t n);

 private:
  void answer(const char* text, size_t length, const AnswerContext& context);
  void answerWatch(const Request& request, const AnswerContext& context);
  void answerPoll(const AnswerContext& context);
  // Queues an ERROR with `message` (truncated to fit an answer).
  void error(const AnswerContext& context, const char* message);
  // Queues `length` bytes, and `tail` after them, whole or not at all;
  // becomes Overflowed when they do not fit.
  void queue(const char* bytes, size_t length, const char* tail = "", size_t tailLength = 0);

  SessionState state_ = SessionState::Open;
  Watch watch_;
  RequestReader requests_;
  char out_[kOutputBytes];
  size_t outStart_ = 0;   // index of the first byte queued
  size_t outLength_ = 0;  // bytes queued
};

}  // namespace kestrel_gpsd
