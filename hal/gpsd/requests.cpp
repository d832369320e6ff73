/*
 * Cuts a client's bytes into requests, splits a request into name and argument, and parses an
 * argument that is a flat JSON object. feed keeps its state between calls, so a request may come
 * in pieces; after a whole one the caller passes the bytes beyond *taken again. The parsed parts
 * are pointers into the text they were read from and last only as long as it does: for text(),
 * until the next feed.
 */
#include "hal/gpsd/requests.h"

#include <cstdio>
#include <cstring>

namespace kestrel_gpsd {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A cursor over the text of one flat JSON object.
struct Cursor {
  const char* s;
  size_t length;
  // Never more than length, so length - pos cannot wrap.
  size_t pos;

  bool at(char c) const { return pos < length && s[pos] == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++pos;
    return true;
  }
  // Does not look at what follows the word: in "truest" it takes "true", and readFlatObject then
  // fails for want of a ',' or '}'.
  bool word(const char* w) {
    const size_t n = strlen(w);
    if (n > length - pos || memcmp(s + pos, w, n) != 0) return false;
    pos += n;
    return true;
  }
  void blanks() {
    while (pos < length && isBlank(s[pos])) ++pos;
  }
  bool digits() {
    const size_t start = pos;
    while (pos < length && isDigit(s[pos])) ++pos;
    return pos > start;
  }
  // A JSON string; its body (between the quotes, escapes as written) into
  // *body. Escapes are checked.
  bool string(const char** body, size_t* bodyLength) {
    if (!take('"')) return false;
    const size_t start = pos;
    while (pos < length) {
      // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and taken for control
      // characters below.
      const unsigned char c = static_cast<unsigned char>(s[pos++]);
      if (c == '"') {
        *body = s + start;
        *bodyLength = pos - 1 - start;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (pos >= length) return false;
      // strchr also finds the NUL that ends its set, so a NUL after the backslash needs its own
      // test below.
      const char e = s[pos++];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i) {
          if (pos >= length || !isHexDigit(s[pos++])) return false;
        }
      } else if (strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
        return false;
      }
    }
    return false;
  }
  // A JSON number; *integral and *integer when it has neither fraction nor
  // exponent and fits in 32 bits.
  bool number(bool* integral, int64_t* integer) {
    const size_t start = pos;
    const bool negative = take('-');
    // The digits taken here decide integral: up to nine count, so -42 is kept as a value, while
    // 2147483647 is still a valid number but leaves integral false.
    if (!digits()) return false;
    *integral = pos - start - (negative ? 1 : 0) <= 9;
    if (take('.')) {
      *integral = false;
      if (!digits()) return false;
    }
    if (take('e') || take('E')) {
      *integral = false;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    if (*integral) {
      int64_t value = 0;
      // With neither fraction nor exponent taken, pos still stands right after the digits.
      for (size_t i = start + (negative ? 1 : 0); i < pos; ++i) value = value * 10 + (s[i] - '0');
      *integer = negative ? -value : value;
    }
    return true;
  }
  bool value(JsonMember* m) {
    if (word("true")) {
      m->kind = JsonMember::Kind::Bool;
      m->boolean = true;
    } else if (word("false")) {
      m->kind = JsonMember::Kind::Bool;
      m->boolean = false;
    } else if (word("null")) {
      m->kind = JsonMember::Kind::Null;
    } else if (at('"')) {
      m->kind = JsonMember::Kind::String;
      return string(&m->string, &m->stringLength);
    } else {
      // Whatever is left must be a number, so a nested '{' or '[' fails here; this is what keeps
      // the object flat.
      m->kind = JsonMember::Kind::Number;
      return number(&m->integral, &m->integer);
    }
    return true;
  }
};

// Writes the problem, naming the member `key` (up to 32 bytes of it, so
// that the message stays one short line) between `before` and `after`
// when there is one. Returns -1.
int fail(char* problem, size_t problemBytes, const char* before, const char* key = nullptr,
         size_t keyLength = 0, const char* after = "") {
  if (key == nullptr) {
    snprintf(problem, problemBytes, "%s", before);
  } else {
    // The key points into the request and has no NUL of its own; the precision bounds the read.
    snprintf(problem, problemBytes, "%s\"%.*s\"%s", before,
             static_cast<int>(keyLength > 32 ? 32 : keyLength), key, after);
  }
  return -1;
}

}  // namespace

RequestReader::Result RequestReader::feed(const char* bytes, size_t length, size_t* taken) {
  size_t i = 0;
  while (i < length) {
    const char c = bytes[i++];
    // Also drops the line feed after a ';', so "?A;\n?B;" gives two requests and no empty one
    // between. A lone ';' does give a request of length 0.
    if (length_ == 0 && isBlank(c)) continue;  // before a request
    const bool ends = c == '\n' || (c == ';' && depth_ == 0 && !inString_);
    if (ends) {
      // The '\r' of a "\r\n" was stored like any other byte and is cut off here.
      size_t end = length_;
      while (end > 0 && isBlank(text_[end - 1])) --end;
      requestLength_ = end;
      // Only the gathering state is reset; text_ and requestLength_ stay for the caller to read.
      length_ = 0;
      depth_ = 0;
      inString_ = false;
      escaped_ = false;
      *taken = i;
      return Result::Request;
    }
    if (inString_) {
      // The byte after a backslash is passed over, so an escaped quote does not end the string.
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
    } else if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if ((c == '}' || c == ']') && depth_ > 0) {
      // A stray closing bracket is ignored: a depth below 0 would keep ';' from ending the
      // request.
      --depth_;
    }
    // Tested after the end, so 4096 bytes followed by a ';' or line feed still make a request.
    if (length_ == kMaxBytes) {
      *taken = i;
      return Result::TooLong;
    }
    text_[length_++] = c;
  }
  *taken = i;
  return Result::NeedMore;
}

Request splitRequest(const char* text, size_t length) {
  Request r;
  if (length == 0 || text[0] != '?') return r;
  const char* equals = static_cast<const char*>(memchr(text, '=', length));
  r.name = text + 1;
  // For "?WATCH={}", 9 bytes with '=' at 6, the name has 5 bytes and the argument 2. Only the
  // first '=' splits; later ones belong to the argument.
  r.nameLength = (equals != nullptr ? static_cast<size_t>(equals - text) : length) - 1;
  if (equals != nullptr) {
    r.hasArgument = true;
    r.argument = equals + 1;
    r.argumentLength = length - static_cast<size_t>(equals + 1 - text);
  }
  return r;
}

bool sameText(const char* text, size_t length, const char* word) {
  // The lengths are compared first, so memcmp stays within both texts.
  return strlen(word) == length && memcmp(text, word, length) == 0;
}

int readFlatObject(const char* text, size_t length, JsonMember* members, size_t capacity,
                   char* problem, size_t problemBytes) {
  Cursor c = {text, length, 0};
  size_t count = 0;
  c.blanks();
  if (!c.take('{')) return fail(problem, problemBytes, "is not a JSON object");
  c.blanks();
  if (!c.take('}')) {
    for (;;) {
      // Made anew for each member, so fields that value() does not set keep their defaults.
      JsonMember m;
      c.blanks();
      if (!c.string(&m.key, &m.keyLength)) {
        return fail(problem, problemBytes, "has a member without a quoted name");
      }
      c.blanks();
      if (!c.take(':')) {
        return fail(problem, problemBytes, "lacks a ':' after ", m.key, m.keyLength);
      }
      c.blanks();
      if (!c.value(&m)) {
        return fail(problem, problemBytes, "has a value of ", m.key, m.keyLength,
                    " that is not true, false, null, a number or a string");
      }
      if (count == capacity) {
        snprintf(problem, problemBytes, "has more than %zu members", capacity);
        return -1;
      }
      // Members keep their order, and a repeated name takes another entry; on a later failure the
      // entries already written remain.
      members[count++] = m;
      c.blanks();
      // After a comma another member must follow, so "{\"a\":1,}" fails for want of a quoted name.
      if (c.take(',')) continue;
      if (c.take('}')) break;
      return fail(problem, problemBytes, "lacks a ',' or '}' after a member");
    }
  }
  c.blanks();
  if (c.pos != c.length) return fail(problem, problemBytes, "has text after its end");
  return static_cast<int>(count);
}

}  // namespace kestrel_gpsd
