// The property store: bounds, defaults, overwrites and ctl.start requests.
#include <gtest/gtest.h>

#include <string>

#include "host/properties.h"
#include "host/standin/standin.h"

namespace {

// Checks what property_set accepts and what property_get hands back. The get helper reads into a
// buffer of the largest value size and can also pass on the returned length. The stored values and
// the recorded ctl.start requests are process-wide, so both are cleared before each test.
class Properties : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::clear_properties();
    standin::clear_ctl_start_requests();
  }
  std::string get(const char* key, const char* def = nullptr, int* len = nullptr) {
    char value[PROPERTY_VALUE_MAX];
    // Filling the buffer with '#' makes an untouched buffer show up as wrong text instead of
    // passing by luck as an empty string.
    memset(value, '#', sizeof value);
    int n = property_get(key, value, def);
    if (len) *len = n;
    return value;
  }
};

TEST_F(Properties, DefaultUntilSetThenLatestValue) {
  int n = -1;
  EXPECT_EQ(get("ro.kernel.android.gps", "/dev/ttyACM0", &n), "/dev/ttyACM0");
  EXPECT_EQ(n, 12);
  // With neither a value nor a default, the result is an empty string of length 0.
  EXPECT_EQ(get("ro.kernel.android.gps", nullptr, &n), "");
  EXPECT_EQ(n, 0);
  ASSERT_EQ(property_set("ro.kernel.android.gps", "ttyS1"), 0);
  ASSERT_EQ(property_set("ro.kernel.android.gps", "ttyS2"), 0);
  EXPECT_EQ(get("ro.kernel.android.gps", "/dev/ttyACM0", &n), "ttyS2");
  EXPECT_EQ(n, 5);
  ASSERT_EQ(property_set("ro.kernel.android.gps", ""), 0);
  EXPECT_EQ(get("ro.kernel.android.gps", "/dev/ttyACM0", &n), "") << "set to empty is set";
}

TEST_F(Properties, BoundedLikeTheDevice) {
  // Both limits include the terminating null, so the longest value or key accepted is one
  // character shorter than its constant.
  const std::string longest(PROPERTY_VALUE_MAX - 1, 'v');
  const std::string too_long(PROPERTY_VALUE_MAX, 'v');
  const std::string longest_key(PROPERTY_KEY_MAX - 1, 'k');
  const std::string too_long_key(PROPERTY_KEY_MAX, 'k');
  int n = 0;
  EXPECT_EQ(property_set("a", longest.c_str()), 0);
  EXPECT_EQ(get("a", nullptr, &n), longest);
  EXPECT_EQ(n, PROPERTY_VALUE_MAX - 1);
  EXPECT_EQ(property_set("a", too_long.c_str()), -1);
  EXPECT_EQ(get("a"), longest) << "a refused value leaves the old one";
  EXPECT_EQ(property_set(longest_key.c_str(), "1"), 0);
  EXPECT_EQ(property_set(too_long_key.c_str(), "1"), -1);
  EXPECT_EQ(property_set(nullptr, "1"), -1);
  EXPECT_EQ(property_set("a", nullptr), -1);
  // A default longer than a value can be is cut to fit the caller's buffer.
  EXPECT_EQ(get("unset", too_long.c_str(), &n), longest);
}

TEST_F(Properties, CtlStartIsARequestNotAValue) {
  // Asked for twice on purpose: requests are kept in order and duplicates are not merged.
  ASSERT_EQ(property_set("ctl.start", "backlight"), 0);
  ASSERT_EQ(property_set("ctl.start", "backlight"), 0);
  EXPECT_EQ(standin::ctl_start_requests(), (std::vector<std::string>{"backlight", "backlight"}));
  // Nothing was stored under the key, so the default comes back.
  EXPECT_EQ(get("ctl.start", "none"), "none");
}

}  // namespace
