// The kernel command line's tokens and the backlight parameter's value.
#include "lights/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrel_lights {
namespace {

// Takes the line by value because the tokenizer needs a writable buffer, and a string literal
// isn't one. Each token is copied into a string, so the result outlives that buffer.
std::vector<std::string> tokens_of(std::string line) {
  std::vector<std::string> out;
  char* cursor = line.data();
  while (char* token = next_cmdline_token(&cursor)) out.push_back(token);
  return out;
}

// Only the space separates, so a tab or the line's final newline stays inside its token: "quiet\n"
// keeps it, and "\n" alone is a token. Runs of spaces produce no empty tokens, wherever they
// stand.
TEST(Cmdline, SplitsAtRunsOfSpacesOnly) {
  struct Case {
    const char* name;
    const char* line;
    std::vector<std::string> tokens;
  };
  const Case kCases[] = {
      {"plain", "console=ttyS0 backlight_pwm=yes quiet\n",
       {"console=ttyS0", "backlight_pwm=yes", "quiet\n"}},
      {"leading and repeated spaces", "   a  b   c", {"a", "b", "c"}},
      {"tab does not separate", "a\tb c", {"a\tb", "c"}},
      {"trailing spaces", "a b   ", {"a", "b"}},
      {"newline alone", "\n", {"\n"}},
      {"empty", "", {}},
      {"spaces only", "    ", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokens_of(c.line), c.tokens);
  }
}

// A prefix match accepts longer keys such as "backlight_pwmx", while case and a leading space
// still count.
TEST(Cmdline, RecognisesTheKeyAsAPrefix) {
  EXPECT_TRUE(is_backlight_token("backlight_pwm=yes"));
  EXPECT_TRUE(is_backlight_token("backlight_pwm"));
  EXPECT_TRUE(is_backlight_token("backlight_pwmx=yes"));
  EXPECT_FALSE(is_backlight_token("backlight_pw=yes"));
  EXPECT_FALSE(is_backlight_token("Backlight_pwm=yes"));
  EXPECT_FALSE(is_backlight_token(" backlight_pwm=yes"));
}

// A run of equals signs counts as one separator, so "backlight_pwm==yes" still gives "yes". A
// second separator ends the value: "yes=no" gives "yes". With nothing after the signs there is no
// second piece, and the result is null, not an empty string.
TEST(Cmdline, ValueIsTheSecondPieceBetweenEqualsSigns) {
  struct Case {
    const char* token;
    const char* value;  // nullptr: none
  };
  const Case kCases[] = {
      {"backlight_pwm=yes", "yes"},
      {"backlight_pwm=yes\n", "yes\n"},
      {"backlight_pwm==yes", "yes"},
      {"backlight_pwm=yes=no", "yes"},
      {"backlight_pwm=invert==x", "invert"},
      {"backlight_pwm", nullptr},
      {"backlight_pwm=", nullptr},
      {"backlight_pwm===", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.token);
    std::string token = c.token;
    const char* value = parameter_value(token.data());
    if (!c.value) {
      EXPECT_EQ(value, nullptr);
      continue;
    }
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, c.value);
    // The value lies inside the token, so it lives as long as the line does.
    EXPECT_GE(value, token.data());
    // Strictly less, since a value that exists has at least one character and so can't start at
    // the terminator.
    EXPECT_LT(value, token.data() + token.size());
  }
}

// Matching is by prefix and case-sensitive: "yesterday" enables like "yes", but "ye" and "inv" are
// too short to match. Unknown or empty values give the same 0, 0 as "no".
TEST(Cmdline, ModeFollowsTheValuesFirstWord) {
  struct Case {
    const char* value;
    uint8_t enable;
    uint8_t invert;
  };
  const Case kCases[] = {
      {"yes", 1, 0},     {"yes\n", 1, 0},      {"yesterday", 1, 0}, {"no", 0, 0},
      {"nothing", 0, 0}, {"invert", 1, 1},     {"inverted", 1, 1},  {"invert\n", 1, 1},
      {"Yes", 0, 0},     {"INVERT", 0, 0},     {"inv", 0, 0},       {"", 0, 0},
      {"ye", 0, 0},      {"1", 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    const BacklightMode mode = backlight_mode(c.value);
    EXPECT_EQ(mode.enable, c.enable);
    EXPECT_EQ(mode.invert, c.invert);
  }
}

}  // namespace
}  // namespace kestrel_lights
