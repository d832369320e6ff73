/*
 * Reads JSON strictly into a tree of Json values, for tests that check what a program writes. Text
 * is first checked to be well-formed UTF-8 as a whole, then read by recursive descent with one
 * position that moves forward over a view of the text. A failure at any depth comes back as an
 * empty optional and ends the whole parse, so no partial tree is handed out. The lookups on a
 * finished tree give null, 0 or an empty string where a member is missing or of another kind.
 */
#include "tests/hal/json.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>

namespace hal_test {
namespace {

// Whether `text` is well-formed UTF-8, as the C library's converter reads
// it (no overlong forms, no surrogates, nothing past U+10FFFF, no sequence
// cut short): JSON text is UTF-8.
bool wellFormedUtf8(std::string_view text) {
  iconv_t converter = iconv_open("WCHAR_T", "UTF-8");
  // Without a converter nothing can be vouched for, so all text then counts as ill-formed.
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  // iconv() takes a pointer to non-const input; it only moves the pointer along and does not write
  // to the text.
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  bool ok = true;
  while (ok && inLeft > 0) {
    wchar_t wide[256];
    char* out = reinterpret_cast<char*>(wide);
    size_t outLeft = sizeof wide;
    // A full output buffer (E2BIG) is no fault of the text: the next round offers the buffer empty
    // again and goes on where the input stopped. Other errors, such as an invalid sequence or one
    // cut short at the end, end the loop with false.
    ok = iconv(converter, &in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1) || errno == E2BIG;
  }
  iconv_close(converter);
  return ok;
}

// Keeps only a view, so the text must outlive the reader. pos_ stays within the text's length, and
// each function expects it at the start of what it is to read.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::optional<Json> document() {
    std::optional<Json> v = value();
    blanks();
    // Blanks may follow the value, anything else may not: "1 2" is refused.
    if (!v || pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    // substr() stops at the end of the text, so a rest that is too short simply differs. pos_
    // moves only on a match, which lets value() try one word after another.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::optional<Json> value() {
    blanks();
    if (pos_ >= s_.size()) return std::nullopt;
    Json j;
    char c = s_[pos_];
    if (c == '{') return object();
    if (c == '[') return array();
    if (c == '"') {
      j.kind = Json::Kind::String;
      if (!string(&j.text)) return std::nullopt;
      return j;
    }
    // What follows the word is not looked at here. In "truex" the word matches, and the caller
    // then refuses the "x", where it needs a comma, a closing bracket or the end.
    if (literal("true")) {
      j.kind = Json::Kind::Bool;
      j.boolean = true;
      return j;
    }
    if (literal("false")) {
      j.kind = Json::Kind::Bool;
      return j;
    }
    if (literal("null")) return j;
    // Whatever starts no other value is tried as a number, which refuses it when no digit comes
    // first. This is also what turns down the "]" in "[1,]".
    return number();
  }

  std::optional<Json> number() {
    size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    size_t digits = pos_;
    while (pos_ < s_.size() && isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    if (pos_ == digits) return std::nullopt;
    // "0" and "0.5" pass, "01" does not.
    if (s_[digits] == '0' && pos_ - digits > 1) return std::nullopt;  // no leading zeros
    if (pos_ < s_.size() && s_[pos_] == '.') {
      size_t frac = ++pos_;
      while (pos_ < s_.size() && isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      if (pos_ == frac) return std::nullopt;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      size_t exp = pos_;
      while (pos_ < s_.size() && isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      if (pos_ == exp) return std::nullopt;
    }
    Json j;
    j.kind = Json::Kind::Number;
    // strtod() needs text that ends in a zero byte, which a view does not promise, hence the copy.
    // "-0.5e3" gives -500.
    j.number = std::strtod(std::string(s_.substr(start, pos_ - start)).c_str(), nullptr);
    return j;
  }

  // string() passes on no lone surrogate, and a pair reaches 0x10FFFF at most, so four bytes are
  // enough. U+20AC, for example, takes the three-byte branch and becomes E2 82 AC.
  static void appendUtf8(unsigned cp, std::string* out) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | cp >> 6);
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | cp >> 12);
      *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | cp >> 18);
      *out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Four hex digits after "\u"; nothing when they are not.
  std::optional<unsigned> hex4() {
    // Checked once for all four digits, so the loop can read without looking for the end.
    if (pos_ + 4 > s_.size()) return std::nullopt;
    unsigned cp = 0;
    for (int i = 0; i < 4; ++i) {
      char h = s_[pos_++];
      cp <<= 4;
      if (h >= '0' && h <= '9') cp |= h - '0';
      else if (h >= 'a' && h <= 'f') cp |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') cp |= h - 'A' + 10;
      else return std::nullopt;
    }
    return cp;
  }

  // Expects pos_ at the opening quote. Text that ends before the closing quote gives false. Bytes
  // from 0x80 on are copied as they are, since parseJson() has already checked them.
  bool string(std::string* out) {
    ++pos_;  // opening quote
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;  // raw control characters are not allowed
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          std::optional<unsigned> cp = hex4();
          if (!cp) return false;
          // A surrogate stands for a character only as a pair.
          if (*cp >= 0xDC00 && *cp <= 0xDFFF) return false;
          if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            if (!literal("\\u")) return false;
            std::optional<unsigned> low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          appendUtf8(*cp, out);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  std::optional<Json> array() {
    ++pos_;
    Json j;
    j.kind = Json::Kind::Array;
    blanks();
    // The empty list is handled ahead of the loop, because the loop demands a value after each "["
    // or ",".
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return j;
    }
    for (;;) {
      std::optional<Json> item = value();
      if (!item) return std::nullopt;
      j.items.push_back(std::move(*item));
      blanks();
      if (pos_ >= s_.size()) return std::nullopt;
      if (s_[pos_] == ']') {
        ++pos_;
        return j;
      }
      if (s_[pos_++] != ',') return std::nullopt;
    }
  }

  std::optional<Json> object() {
    ++pos_;
    Json j;
    j.kind = Json::Kind::Object;
    blanks();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return j;
    }
    for (;;) {
      blanks();
      std::string key;
      // A key is demanded after each comma, so `{"a":1,}` is refused at its "}".
      if (pos_ >= s_.size() || s_[pos_] != '"' || !string(&key)) return std::nullopt;
      blanks();
      if (pos_ >= s_.size() || s_[pos_++] != ':') return std::nullopt;
      std::optional<Json> member = value();
      if (!member) return std::nullopt;
      // A repeated key is not refused: both members are kept in their order, and get() finds the
      // first.
      j.members.emplace_back(std::move(key), std::move(*member));
      blanks();
      if (pos_ >= s_.size()) return std::nullopt;
      if (s_[pos_] == '}') {
        ++pos_;
        return j;
      }
      if (s_[pos_++] != ',') return std::nullopt;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// The pointer leads into this value's own members and is good only as long as they are left
// unchanged.
const Json* Json::get(const std::string& key) const {
  if (kind != Kind::Object) return nullptr;
  for (const auto& m : members) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

// A missing member, or one of another kind, reads as 0 just like a real 0. Where the difference
// matters, use get().
double Json::num(const std::string& key) const {
  const Json* j = get(key);
  return j && j->kind == Kind::Number ? j->number : 0;
}

std::string Json::str(const std::string& key) const {
  const Json* j = get(key);
  return j && j->kind == Kind::String ? j->text : "";
}

std::optional<Json> parseJson(std::string_view text) {
  if (!wellFormedUtf8(text)) return std::nullopt;
  return Reader(text).document();
}

std::optional<std::vector<Json>> parseJsonLines(const std::string& output) {
  std::vector<Json> out;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    // The last line may lack its line feed; `start` then lands past the end and the loop stops.
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    std::optional<Json> j = parseJson(line);
    // One line that is not a JSON object makes the whole result empty, whereas a blank line is
    // just passed over.
    if (!j || j->kind != Json::Kind::Object) return std::nullopt;
    out.push_back(std::move(*j));
  }
  return out;
}

}  // namespace hal_test
