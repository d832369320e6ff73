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
//   Open -> Overflowed  a report would pass kOutputBytes of pending output
//   Closing -> Overflowed
// The service closes a Closing session once its output is sent, and an
// Overflowed one at once. Answers never overflow: a request is taken only
// while the output has room for the largest answer.
enum class SessionState { Open, Closing, Overflowed };

class Session {
 public:
  // What waits for a client that does not read: answers and reports
  // alike. A report that would pass it closes the client, as gpsd drops a
  // client that cannot keep up.
  static constexpr size_t kOutputBytes = 64 * 1024;
  // The largest answer to one request: a POLL with a TPV and a SKY of the
  // longest (Handoff::kMaxReportBytes each) and some 100 bytes around them;
  // a ?WATCH's (one ERROR, DEVICES and WATCH) is at most 12 KiB. Requests
  // are taken only while the output has this much room: 33 KiB.
  static constexpr size_t kAnswerBytes = 2 * Handoff::kMaxReportBytes + 1024;
  // What is read from the client at a time, and kept while its requests
  // wait for room in the output.
  static constexpr size_t kInputBytes = 4096;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A new connection: everything reset, VERSION queued.
  void begin(const ServiceFacts& facts);

  // Where bytes read from the client go, and how many fit: kInputBytes
  // while it is reading (see reading()), else 0.
  char* input(size_t* room);
  // Takes `n` bytes put at input() and answers the requests they hold as
  // far as the output has room; the rest is kept for resume(). Returns how
  // many requests were answered.
  int received(size_t n, const AnswerContext& context);
  // Answers the requests kept since the output lacked room, as far as it
  // has room now (call it once the client took some). Returns how many.
  int resume(const AnswerContext& context);

  // Queues a report when the watch asks for it: TPV and SKY with "json",
  // sentences (with CR LF) with "nmea" or "raw".
  void deliver(Report kind, const char* bytes, size_t length);

  SessionState state() const { return state_; }
  const Watch& watch() const { return watch_; }
  // Whether more is read from the client: it is Open, every request read
  // so far is answered, and the output has room for another answer.
  bool reading() const {
    return state_ == SessionState::Open && inLength_ == 0 && hasRoomForAnswer();
  }
  // Whether requests read from the client wait for room in the output.
  bool holding() const { return state_ == SessionState::Open && inLength_ > 0; }

  // The queued output: the first contiguous part of it, and its length (0:
  // nothing waits). sent(n) drops the first n bytes.
  const char* pending(size_t* length) const;
  size_t pendingBytes() const { return outLength_; }
  void sent(size_t n);

 private:
  bool hasRoomForAnswer() const { return kOutputBytes - outLength_ >= kAnswerBytes; }
  int answerKept(const AnswerContext& context);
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
  char in_[kInputBytes];
  size_t inStart_ = 0;   // index of the first byte read and not yet taken
  size_t inLength_ = 0;  // bytes read and not yet taken
  char out_[kOutputBytes];
  size_t outStart_ = 0;   // index of the first byte queued
  size_t outLength_ = 0;  // bytes queued
};

}  // namespace kestrel_gpsd
