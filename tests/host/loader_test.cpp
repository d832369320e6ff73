// hw_get_module: the board variant's search order and every refusal.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "host/hardware.h"
#include "host/log.h"
#include "host/properties.h"
#include "host/standin/standin.h"
#include "tests/support/log_recorder.h"

namespace {

// Runs hw_get_module on fixture modules whose name field tells which file was opened. The
// properties and the search path are process-wide, so each test starts from an empty store and one
// fixture directory, and teardown undoes both. A test then sets properties, asks for a module by
// id, and checks the returned record, the error code or the lines that log_ captured.
class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::clear_properties();
    standin::set_module_dirs({FIXTURE_DIR});
  }
  void TearDown() override {
    standin::clear_properties();
    standin::set_module_dirs({});
  }
  kestrel_test::LogRecorder log_;
};

struct VariantCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> props;
  const char* loaded;  // the module's name field, which is its variant
};

TEST_F(Loader, TakesTheFirstSetPropertyWhoseFileExists) {
  // Each row gives the properties to set and the variant that must win. In the sixth,
  // ro.hardware=nosuch names no file, so the search moves on to ro.arch and loads "arch".
  const VariantCase cases[] = {
      {"ro.hardware first", {{"ro.hardware", "kestrelm"}, {"ro.product.board", "boardb"}}, "kestrelm"},
      {"board when hardware unset", {{"ro.product.board", "boardb"}, {"ro.arch", "arch"}}, "boardb"},
      {"platform", {{"ro.board.platform", "plat"}, {"ro.arch", "arch"}}, "plat"},
      {"arch", {{"ro.arch", "arch"}}, "arch"},
      {"no property: default", {}, "default"},
      {"set but no such file: next one", {{"ro.hardware", "nosuch"}, {"ro.arch", "arch"}}, "arch"},
      {"none has a file: default", {{"ro.hardware", "nosuch"}}, "default"},
  };
  for (const VariantCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, ro.hardware from the first row would still be set and win in the later ones.
    standin::clear_properties();
    for (const auto& [key, value] : c.props) ASSERT_EQ(property_set(key, value), 0);
    const hw_module_t* module = nullptr;
    ASSERT_EQ(hw_get_module("probe", &module), 0);
    ASSERT_NE(module, nullptr);
    EXPECT_STREQ(module->id, "probe");
    EXPECT_STREQ(module->name, c.loaded);
    EXPECT_NE(module->dso, nullptr);
  }
}

TEST_F(Loader, SearchesDirectoriesInOrder) {
  property_set("ro.hardware", "kestrelm");
  const hw_module_t* module = nullptr;
  // The missing first directory must be passed over, not end the search. The name "second-dir"
  // then shows that FIXTURE_DIR2 was tried before FIXTURE_DIR.
  standin::set_module_dirs({"/nonexistent", FIXTURE_DIR2, FIXTURE_DIR});
  ASSERT_EQ(hw_get_module("probe", &module), 0);
  EXPECT_STREQ(module->name, "second-dir");
}

TEST_F(Loader, DefaultDirectoryIsHwBesideTheStandIn) {
  // An empty list stands for the built-in default, not for "search nowhere".
  standin::set_module_dirs({});
  standin::clear_properties();
  auto dirs = standin::module_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_NE(dirs[0].find("/system/lib/hw"), std::string::npos) << dirs[0];
}

TEST_F(Loader, RefusesWithAClearError) {
  property_set("ro.hardware", "kestrelm");
  struct Case {
    const char* id;
    int rc;
    const char* line;
  };
  const std::string dir = FIXTURE_DIR;
  const Case cases[] = {
      {"absent", -ENOENT, nullptr},
      {"wrongid", -EINVAL, "load: id=wrongid != hmi->id=other"},
      {"nohmi", -EINVAL, nullptr},
      {"unresolved", -EINVAL, nullptr},
  };
  const std::string expected_lines[] = {
      "load: no module for id=absent in " + dir,
      "load: id=wrongid != hmi->id=other",
      "load: couldn't find symbol HMI in " + dir + "/nohmi.kestrelm.so",
  };
  for (const std::string& line : expected_lines) log_.expectError("HAL", line);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The marker is neither null nor a real module, so a failing call that stores anything, even
    // null, is noticed. It is only compared, never dereferenced.
    const hw_module_t* module = reinterpret_cast<const hw_module_t*>(0x1);
    EXPECT_EQ(hw_get_module(c.id, &module), c.rc);
    EXPECT_EQ(module, reinterpret_cast<const hw_module_t*>(0x1)) << "stored on failure";
  }
  for (const std::string& line : expected_lines)
    EXPECT_TRUE(log_.contains(ANDROID_LOG_ERROR, "HAL", line)) << line;
  // The dynamic linker's own reason is passed on.
  bool named = false;
  // The line for "unresolved" ends in the linker's own wording, so it cannot be listed above. It
  // is found by its first line and then declared as expected with its full text.
  for (const std::string& text : log_.texts("HAL", ANDROID_LOG_ERROR)) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (text.rfind("load: module=" + dir + "/unresolved.kestrelm.so\n", 0) == 0) {
      named = text.find("kestrel-missing-dep") != std::string::npos;
      log_.expectError("HAL", text);
    }
  }
  EXPECT_TRUE(named);
}

TEST_F(Loader, RefusesNullArguments) {
  const hw_module_t* module = nullptr;
  EXPECT_EQ(hw_get_module(nullptr, &module), -EINVAL);
  EXPECT_EQ(hw_get_module("probe", nullptr), -EINVAL);
}

}  // namespace
