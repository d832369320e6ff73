// What gpsd's clients send: requests ("?NAME;" or "?NAME=ARGUMENT;") cut
// from the bytes of a connection, and the flat JSON objects that are their
// arguments. Fixed buffers only; nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel_gpsd {

// Gathers one request at a time from what a client sends. A line feed
// ends a request wherever it comes; a ';' ends one outside any JSON string,
// object or list of its argument. So a request left broken (an unclosed
// '{', '[' or '"') ends with its line, and the next line is read afresh.
// Blanks and line ends before a request are skipped, and those at its end
// are not part of it.
class RequestReader {
 public:
  // The longest request taken; a client that sends more without an end is
  // answered with an error and closed.
  static constexpr size_t kMaxBytes = 4096;

  enum class Result {
    NeedMore,  // every byte was taken; no request is whole yet
    Request,   // text() holds a request; the bytes after it are not taken yet
    TooLong,   // kMaxBytes came without an end; nothing more is taken
  };

  // Takes bytes from `bytes` until a request is whole. `*taken` is how many
  // were used.
  Result feed(const char* bytes, size_t length, size_t* taken);
  // The request last announced, valid until the next feed.
  const char* text() const { return text_; }
  size_t length() const { return requestLength_; }

 private:
  char text_[kMaxBytes];
  size_t length_ = 0;         // bytes gathered for the request under way
  size_t requestLength_ = 0;  // of the request last announced
  int depth_ = 0;             // braces and brackets open
  bool inString_ = false;
  bool escaped_ = false;
};

// A request's parts, pointing into its text.
struct Request {
  const char* name = nullptr;  // after '?', up to '=' or the end; none when no '?' starts it
  size_t nameLength = 0;
  const char* argument = nullptr;  // after '=', when hasArgument
  size_t argumentLength = 0;
  bool hasArgument = false;
};
Request splitRequest(const char* text, size_t length);

// True when the `length` bytes at `text` are exactly the C string `word`.
bool sameText(const char* text, size_t length, const char* word);

// A member of a flat JSON object, pointing into the object's text.
struct JsonMember {
  enum class Kind { Bool, Number, String, Null };
  const char* key = nullptr;  // the name as written, without its quotes
  size_t keyLength = 0;
  Kind kind = Kind::Null;
  bool boolean = false;
  bool integral = false;  // a number without fraction or exponent that fits
  int64_t integer = 0;    // its value, when integral
  const char* string = nullptr;  // a string's body as written, escapes and all
  size_t stringLength = 0;
};

// Reads `text` as one JSON object whose values are true, false, null,
// numbers or strings, up to `capacity` members. Returns the member count,
// or -1 with `problem` (room for `problemBytes`) saying what is wrong, in
// words that follow "the argument ".
int readFlatObject(const char* text, size_t length, JsonMember* members, size_t capacity,
                   char* problem, size_t problemBytes);

}  // namespace kestrel_gpsd
