#include "hal/gpsd/session.h"

#include <cstdio>
#include <cstring>

#include "hal/gpsd/json_line.h"
#include "hal/gpsd/utf8.h"

namespace kestrel_gpsd {
namespace {

// The members ?WATCH may carry (gpsd's), and what this service does with
// each. Those it does not offer are refused only when they ask for
// something: false, 0, null or "" ask for nothing.
enum class Rule { Enable, Json, Nmea, Raw, Device, NotOffered };
struct WatchMember {
  const char* name;
  Rule rule;
  const char* why;  // NotOffered: what the client cannot have
};
const WatchMember kWatchMembers[] = {
    {"enable", Rule::Enable, nullptr},
    {"json", Rule::Json, nullptr},
    {"nmea", Rule::Nmea, nullptr},
    {"raw", Rule::Raw, nullptr},
    {"device", Rule::Device, nullptr},
    {"pps", Rule::NotOffered, "the GPS module reports no pulse per second"},
    {"timing", Rule::NotOffered, "the GPS module reports no timing data"},
    {"scaled", Rule::NotOffered, "there are no AIS or subframe reports to scale"},
    {"split24", Rule::NotOffered, "there are no AIS reports"},
    {"remote", Rule::NotOffered, "the service serves its own device only"},
};
// More members than gpsd's watch has: a longer argument is refused.
constexpr size_t kMaxWatchMembers = 16;
// How much of a request an error message quotes.
constexpr int kQuotedRequestBytes = 64;
constexpr size_t kMessageBytes = 512;
constexpr int kMaxRaw = 2;

const WatchMember* findWatchMember(const JsonMember& m) {
  for (const WatchMember& w : kWatchMembers) {
    if (sameText(m.key, m.keyLength, w.name)) return &w;
  }
  return nullptr;
}

bool asksNothing(const JsonMember& m) {
  switch (m.kind) {
    case JsonMember::Kind::Bool: return !m.boolean;
    case JsonMember::Kind::Number: return m.integral && m.integer == 0;
    case JsonMember::Kind::String: return m.stringLength == 0;
    case JsonMember::Kind::Null: return true;
  }
  return false;
}

int shown(size_t length) {
  return static_cast<int>(length > kQuotedRequestBytes ? kQuotedRequestBytes : length);
}

}  // namespace

void Session::begin(const ServiceFacts& facts) {
  state_ = SessionState::Open;
  watch_ = Watch();
  requests_ = RequestReader();
  outStart_ = 0;
  outLength_ = 0;
  queue(facts.version, facts.versionLength);  // gpsd speaks first
}

int Session::receive(const char* bytes, size_t length, const AnswerContext& context) {
  int answered = 0;
  size_t offset = 0;
  while (offset < length && state_ == SessionState::Open) {
    size_t taken = 0;
    const RequestReader::Result r = requests_.feed(bytes + offset, length - offset, &taken);
    offset += taken;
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
    snprintf(message, sizeof message, "Unrecognized request '%.*s%s'", shown(length), text,
             length > kQuotedRequestBytes ? "..." : "");
    error(context, message);
  }
}

void Session::answerWatch(const Request& request, const AnswerContext& context) {
  const ServiceFacts& facts = *context.facts;
  char message[kMessageBytes];
  if (request.hasArgument) {
    JsonMember members[kMaxWatchMembers];
    char problem[kMessageBytes / 2];
    const int n = readFlatObject(request.argument, request.argumentLength, members,
                                 kMaxWatchMembers, problem, sizeof problem);
    if (n < 0) {
      snprintf(message, sizeof message, "?WATCH: the argument %s", problem);
      error(context, message);
      return;
    }
    // An argument turns the watch on unless it says "enable":false;
    // settings it does not name keep their value.
    Watch next = watch_;
    next.enable = true;
    for (int i = 0; i < n; ++i) {
      const JsonMember& m = members[i];
      const WatchMember* w = findWatchMember(m);
      const int keyShown = shown(m.keyLength);
      message[0] = '\0';
      if (w == nullptr) {
        snprintf(message, sizeof message, "?WATCH: unknown member \"%.*s\"", keyShown, m.key);
      } else if (w->rule == Rule::Enable || w->rule == Rule::Json || w->rule == Rule::Nmea) {
        bool* target = w->rule == Rule::Enable ? &next.enable
                       : w->rule == Rule::Json ? &next.json
                                               : &next.nmea;
        if (m.kind == JsonMember::Kind::Bool) {
          *target = m.boolean;
        } else {
          snprintf(message, sizeof message, "?WATCH: \"%s\" must be true or false", w->name);
        }
      } else if (w->rule == Rule::Raw) {
        if (m.kind == JsonMember::Kind::Number && m.integral && m.integer >= 0 &&
            m.integer <= kMaxRaw) {
          next.raw = static_cast<int>(m.integer);
        } else {
          snprintf(message, sizeof message, "?WATCH: \"raw\" must be 0, 1 or 2");
        }
      } else if (w->rule == Rule::Device) {
        if (m.kind != JsonMember::Kind::String) {
          snprintf(message, sizeof message, "?WATCH: \"device\" must be a string");
        } else if (!jsonStringMatches(m.string, m.stringLength, facts.devicePath)) {
          snprintf(message, sizeof message, "?WATCH: no device \"%.*s\"; the one device is \"%s\"",
                   shown(m.stringLength), m.string, facts.devicePath);
        }
      } else if (!asksNothing(m)) {
        snprintf(message, sizeof message, "?WATCH: \"%s\" is not offered: %s", w->name, w->why);
      }
      if (message[0] != '\0') error(context, message);
    }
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
