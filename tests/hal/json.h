// A small JSON reader for checking what kestrel-hal prints.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hal_test {

struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;                                   // String, as UTF-8 (escapes read)
  std::vector<Json> items;                            // Array
  std::vector<std::pair<std::string, Json>> members;  // Object, in order

  // The member `key` of an object; nullptr when absent or not an object.
  const Json* get(const std::string& key) const;
  // The member's number or text; 0 / "" when absent or of another kind.
  double num(const std::string& key) const;
  std::string str(const std::string& key) const;
  bool has(const std::string& key) const { return get(key) != nullptr; }
};

// Parses `text` as exactly one JSON value (blanks around it allowed).
// Returns nothing when it is not valid JSON: JSON text is UTF-8, so text
// that is not well-formed UTF-8 is not, nor is a \u escape of half a
// surrogate pair.
std::optional<Json> parseJson(std::string_view text);

// Parses every non-empty line of `output` as one JSON object. Returns
// nothing when any line is not one.
std::optional<std::vector<Json>> parseJsonLines(const std::string& output);

}  // namespace hal_test
