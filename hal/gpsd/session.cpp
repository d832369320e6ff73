#include "hal/gpsd/session.h"

#include <stdarg.h>

#include <cstdio>
#include <cstring>

#include "hal/gpsd/json_line.h"
#include "hal/gpsd/utf8.h"

namespace kestrel_gpsd {
namespace {

// The members ?WATCH may carry (gpsd's), the kind of value gpsd's reader
// takes for each, and what this service does with each. Those it does not
// offer are refused only when they ask for something.
enum class Rule { Enable, Json, Nmea, Raw, Device, NotOffered };
enum class Kind {
  Boolean,  // unquoted: true is true, any other value false; quoted: refused
  Integer,  // unquoted; quoted: refused
  String,   // quoted; unquoted: refused
};
struct WatchMember {
  const char* name;
  Rule rule;
  Kind kind;
  const char* why;  // NotOffered: what the client cannot have
};
const WatchMember kWatchMembers[] = {
    {"enable", Rule::Enable, Kind::Boolean, nullptr},
    {"json", Rule::Json, Kind::Boolean, nullptr},
    {"nmea", Rule::Nmea, Kind::Boolean, nullptr},
    {"raw", Rule::Raw, Kind::Integer, nullptr},
    {"device", Rule::Device, Kind::String, nullptr},
    {"pps", Rule::NotOffered, Kind::Boolean, "the GPS module reports no pulse per second"},
    {"timing", Rule::NotOffered, Kind::Boolean, "the GPS module reports no timing data"},
    {"scaled", Rule::NotOffered, Kind::Boolean, "there are no AIS or subframe reports to scale"},
    {"split24", Rule::NotOffered, Kind::Boolean, "there are no AIS reports"},
    {"remote", Rule::NotOffered, Kind::String, "the service serves its own device only"},
};
const char* const kKindWords[] = {"true or false, without quotes", "a number, without quotes",
                                  "a string, in quotes"};
// More members than gpsd's watch has: a longer argument is refused.
constexpr size_t kMaxWatchMembers = 16;
// How much of a request an error message quotes.
constexpr size_t kQuotedRequestBytes = 64;
constexpr size_t kMessageBytes = 512;
constexpr int kMaxRaw = 2;

// The ERROR, the DEVICES and the WATCH a ?WATCH is answered with fit the
// room kept for an answer: the message escaped at its longest, the DEVICES
// the service's buffer holds (8 KiB), and a WATCH.
static_assert(kMessageBytes * kMaxJsonCharacterBytes + 64 + 8 * 1024 + 256 <= Session::kAnswerBytes,
              "a ?WATCH's answer fits the room kept for one");

const WatchMember* findWatchMember(const JsonMember& m) {
  for (const WatchMember& w : kWatchMembers) {
    if (sameText(m.key, m.keyLength, w.name)) return &w;
  }
  return nullptr;
}

bool kindTaken(Kind kind, const JsonMember& m) {
  const bool quoted = m.kind == JsonMember::Kind::String;
  return kind == Kind::String ? quoted : !quoted;
}

// A boolean as gpsd's reader takes it: only an unquoted true is true.
bool truth(const JsonMember& m) { return m.kind == JsonMember::Kind::Bool && m.boolean; }

// How many of `length` bytes of a client's text a message quotes: at most
// kQuotedRequestBytes, cut where a UTF-8 character starts.
int shown(const char* text, size_t length) {
  if (length <= kQuotedRequestBytes) return static_cast<int>(length);
  size_t n = kQuotedRequestBytes;
  while (n > kQuotedRequestBytes - 3 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) --n;
  return static_cast<int>(n);
}

// The problems one request has, told in one message: "; " between them,
// cut at kMessageBytes.
class Problems {
 public:
  explicit Problems(const char* start) { add("%s", start); }
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (length_ >= sizeof text_ - 1) return;
    va_list arguments;
    va_start(arguments, format);
    const int n = vsnprintf(text_ + length_, sizeof text_ - length_, format, arguments);
    va_end(arguments);
    if (n > 0) length_ += static_cast<size_t>(n);
    if (length_ > sizeof text_ - 1) length_ = sizeof text_ - 1;
  }
  // Another problem, after the first.
  void next() {
    if (count_++ > 0) add("; ");
  }
  int count() const { return count_; }
  const char* text() const { return text_; }

 private:
  char text_[kMessageBytes] = "";
  size_t length_ = 0;
  int count_ = 0;
};

}  // namespace

void Session::begin(const ServiceFacts& facts) {
  state_ = SessionState::Open;
  watch_ = Watch();
  requests_ = RequestReader();
  inStart_ = 0;
  inLength_ = 0;
  outStart_ = 0;
  outLength_ = 0;
  queue(facts.version, facts.versionLength);  // gpsd speaks first
}

char* Session::input(size_t* room) {
  *room = reading() ? kInputBytes : 0;
  return in_;
}

int Session::received(size_t n, const AnswerContext& context) {
  if (!reading()) return 0;
  inStart_ = 0;
  inLength_ = n < kInputBytes ? n : kInputBytes;
  return answerKept(context);
}

int Session::resume(const AnswerContext& context) { return holding() ? answerKept(context) : 0; }

int Session::answerKept(const AnswerContext& context) {
  int answered = 0;
  while (inLength_ > 0 && state_ == SessionState::Open && hasRoomForAnswer()) {
    size_t taken = 0;
    const RequestReader::Result r = requests_.feed(in_ + inStart_, inLength_, &taken);
    inStart_ += taken;
    inLength_ -= taken;
    if (r == RequestReader::Result::Request) {
      answer(requests_.text(), requests_.length(), context);
      ++answered;
    } else if (r == RequestReader::Result::TooLong) {
      char message[kMessageBytes];
      snprintf(message, sizeof message, "request longer than %zu bytes", RequestReader::kMaxBytes);
      error(context, message);
      if (state_ == SessionState::Open) state_ = SessionState::Closing;
    }
  }
  // A session that is closing reads nothing more, kept or not.
  if (state_ != SessionState::Open) inLength_ = 0;
  return answered;
}

void Session::answer(const char* text, size_t length, const AnswerContext& context) {
  const Request request = splitRequest(text, length);
  const ServiceFacts& facts = *context.facts;
  if (sameText(request.name, request.nameLength, "WATCH")) {
    answerWatch(request, context);
  } else if (sameText(request.name, request.nameLength, "POLL") && !request.hasArgument) {
    answerPoll(context);
  } else if (sameText(request.name, request.nameLength, "VERSION") && !request.hasArgument) {
    queue(facts.version, facts.versionLength);
  } else if (sameText(request.name, request.nameLength, "DEVICES") && !request.hasArgument) {
    queue(facts.devices, facts.devicesLength);
  } else {
    char message[kMessageBytes];
    snprintf(message, sizeof message, "Unrecognized request '%.*s%s'", shown(text, length), text,
             length > kQuotedRequestBytes ? "..." : "");
    error(context, message);
  }
}

// A ?WATCH with an argument is read whole before anything of it applies:
// an argument that is not one flat JSON object, or a member whose value is
// of a kind gpsd's reader refuses, makes the request invalid (one ERROR,
// the watch unchanged, no WATCH). Otherwise what can be applied is, and
// what cannot (a member not offered or unknown, another device, raw out of
// range) is told in one ERROR before the answer.
void Session::answerWatch(const Request& request, const AnswerContext& context) {
  const ServiceFacts& facts = *context.facts;
  if (request.hasArgument) {
    JsonMember members[kMaxWatchMembers];
    char problem[kMessageBytes / 2];
    const int n = readFlatObject(request.argument, request.argumentLength, members,
                                 kMaxWatchMembers, problem, sizeof problem);
    if (n < 0) {
      Problems invalid("Invalid WATCH: the argument ");
      invalid.add("%s", problem);
      error(context, invalid.text());
      return;
    }
    for (int i = 0; i < n; ++i) {
      const WatchMember* w = findWatchMember(members[i]);
      if (w != nullptr && !kindTaken(w->kind, members[i])) {
        Problems invalid("Invalid WATCH: ");
        invalid.add("\"%s\" takes %s", w->name, kKindWords[static_cast<int>(w->kind)]);
        error(context, invalid.text());
        return;
      }
    }
    // An argument turns the watch on unless it says "enable" is not true;
    // settings it does not name keep their value.
    Watch next = watch_;
    next.enable = true;
    Problems problems("?WATCH: ");
    for (int i = 0; i < n; ++i) {
      const JsonMember& m = members[i];
      const WatchMember* w = findWatchMember(m);
      if (w == nullptr) {
        problems.next();
        problems.add("unknown member \"%.*s\"", shown(m.key, m.keyLength), m.key);
      } else if (w->rule == Rule::Enable) {
        next.enable = truth(m);
      } else if (w->rule == Rule::Json) {
        next.json = truth(m);
      } else if (w->rule == Rule::Nmea) {
        next.nmea = truth(m);
      } else if (w->rule == Rule::Raw) {
        if (m.kind == JsonMember::Kind::Number && m.integral && m.integer >= 0 && m.integer <= kMaxRaw) {
          next.raw = static_cast<int>(m.integer);
        } else {
          problems.next();
          problems.add("\"raw\" must be 0, 1 or 2");
        }
      } else if (w->rule == Rule::Device) {
        if (!jsonStringMatches(m.string, m.stringLength, facts.devicePath)) {
          problems.next();
          problems.add("no device \"%.*s\"; the one device is \"%s\"", shown(m.string, m.stringLength),
                       m.string, facts.devicePath);
        }
      } else if (w->kind == Kind::Boolean ? truth(m) : m.stringLength > 0) {
        problems.next();
        problems.add("\"%s\" is not offered: %s", w->name, w->why);
      }
    }
    if (problems.count() > 0) error(context, problems.text());
    if (next.enable) next.watched = true;
    watch_ = next;
  }
  if (watch_.enable) queue(facts.devices, facts.devicesLength);
  JsonLine j(context.scratch, kAnswerBytes);
  j.open("WATCH")
      .key("enable").boolean(watch_.enable)
      .key("json").boolean(watch_.json)
      .key("nmea").boolean(watch_.nmea)
      .key("raw").integer(watch_.raw)
      .key("scaled").boolean(false)
      .key("timing").boolean(false)
      .key("split24").boolean(false)
      .key("pps").boolean(false);
  const size_t length = j.finish();
  queue(context.scratch, length);
}

void Session::answerPoll(const AnswerContext& context) {
  char time[kIsoTimeBytes];
  const size_t timeLength = formatIsoTime(context.nowMs, time);
  JsonLine j(context.scratch, kAnswerBytes);
  j.open("POLL");
  if (timeLength > 0) j.key("time").string(time, timeLength);
  // The one device counts as active once this client has watched it.
  j.key("active").integer(watch_.watched ? 1 : 0);
  j.openList("tpv");
  if (watch_.watched) {
    if (context.latestTpvLength > 0) {
      j.raw(context.latestTpv, context.latestTpvLength);
    } else {
      j.raw(context.facts->noFixTpv, context.facts->noFixTpvLength);
    }
  }
  j.closeList().openList("sky");
  if (watch_.watched && context.latestSkyLength > 0) {
    j.raw(context.latestSky, context.latestSkyLength);
  }
  j.closeList();
  const size_t length = j.finish();
  if (length == 0) {
    error(context, "?POLL: the answer is too long");
    return;
  }
  queue(context.scratch, length);
}

void Session::error(const AnswerContext& context, const char* message) {
  JsonLine j(context.scratch, kAnswerBytes);
  j.open("ERROR").key("message").string(message);
  queue(context.scratch, j.finish());
}

void Session::deliver(Report kind, const char* bytes, size_t length) {
  if (state_ != SessionState::Open || !watch_.enable) return;
  if (kind == Report::Sentence) {
    if (watch_.nmea || watch_.raw > 0) queue(bytes, length, "\r\n", 2);
  } else if (watch_.json) {
    queue(bytes, length, "\n", 1);
  }
}

void Session::queue(const char* bytes, size_t length, const char* tail, size_t tailLength) {
  if (state_ == SessionState::Overflowed) return;
  if (length + tailLength > kOutputBytes - outLength_) {
    state_ = SessionState::Overflowed;
    return;
  }
  const char* parts[2] = {bytes, tail};
  const size_t lengths[2] = {length, tailLength};
  for (int p = 0; p < 2; ++p) {
    for (size_t done = 0; done < lengths[p];) {
      const size_t at = (outStart_ + outLength_) % kOutputBytes;
      size_t n = kOutputBytes - at;
      if (n > lengths[p] - done) n = lengths[p] - done;
      memcpy(out_ + at, parts[p] + done, n);
      done += n;
      outLength_ += n;
    }
  }
}

const char* Session::pending(size_t* length) const {
  const size_t untilEnd = kOutputBytes - outStart_;
  *length = outLength_ < untilEnd ? outLength_ : untilEnd;
  return out_ + outStart_;
}

void Session::sent(size_t n) {
  if (n > outLength_) n = outLength_;
  outStart_ = (outStart_ + n) % kOutputBytes;
  outLength_ -= n;
  if (outLength_ == 0) outStart_ = 0;
}

}  // namespace kestrel_gpsd
