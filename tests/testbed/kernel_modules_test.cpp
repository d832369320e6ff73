// The kernel modules under /system/lib/modules, init_module and
// delete_module, and the PWM controller they bring.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testbed/testbed.h"

namespace {

using testbed::Board;
using testbed::KernelModuleCall;

// Drives module loading through the plain open, read and syscall entry points, and compares three
// views of the outcome: the call's return value with errno, the attribute files the board then
// shows, and the board's record of calls and writes. Each test builds a Board of its own, and
// loadFile() finds something to read only once kernelModuleFiles() or moduleFile() has put files
// on it. Order matters within a test, since module state carries over from one call to the next
// and the record is read by index.
constexpr char kTessel[] = "/system/lib/modules/pwm-tessel.ko";
constexpr char kPwmDuty[] = "/sys/devices/platform/pwm-ctrl/duty0";

// Loads a module file the way the lights module does: read it whole, hand
// the image to init_module. Returns the call's result (errno in *error).
long loadFile(const char* path, int* error) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) {
    *error = errno;
    // Codes of its own, -2 here and -3 for a short read, keep a file that can't be read apart from
    // the -1 of a refused init_module, so a test that expects -1 cannot pass on a missing file.
    return -2;
  }
  struct stat st;
  fstat(fd, &st);
  std::string image(static_cast<size_t>(st.st_size), '\0');
  const ssize_t got = read(fd, image.data(), image.size());
  close(fd);
  if (got != st.st_size) return -3;
  // syscall() sets errno only on failure; without the reset, a successful load would report
  // whatever an earlier call left there.
  errno = 0;
  const long rc = syscall(SYS_init_module, image.data(), image.size(), "");
  *error = errno;
  return rc;
}

long unload(const char* name, int* error) {
  errno = 0;
  const long rc = syscall(SYS_delete_module, name, O_NONBLOCK);
  *error = errno;
  return rc;
}

TEST(KernelModules, FilesAreServedUnderSystemOnlyOnTheBoard) {
  Board board;
  struct stat st;
  EXPECT_EQ(stat(kTessel, &st), -1) << "an empty board has no module files";
  board.kernelModuleFiles();
  ASSERT_EQ(stat(kTessel, &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), Board::moduleImage("pwm_tessel").size());
  std::ifstream in(kTessel, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), Board::moduleImage("pwm_tessel"));
}

TEST(KernelModules, LoadsAndUnloadsAreRecordedAndBringThePwmController) {
  Board board;
  board.kernelModuleFiles();
  int error = 0;
  EXPECT_FALSE(board.readFile(kPwmDuty).has_value());
  EXPECT_EQ(loadFile(kTessel, &error), 0);
  EXPECT_FALSE(board.readFile(kPwmDuty).has_value()) << "pwm-tessel alone brings no controller";
  EXPECT_EQ(loadFile("/system/lib/modules/pwm-ctrl.ko", &error), 0);
  EXPECT_EQ(board.readFile(kPwmDuty), "0\n");
  EXPECT_TRUE(board.isModuleLoaded("pwm_ctrl"));

  // The controller's attributes take what is written, like sysfs.
  const int fd = open("/sys/devices/platform/pwm-ctrl/freq0", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "1000\n", 5), 5);
  close(fd);
  EXPECT_EQ(board.readFile("/sys/devices/platform/pwm-ctrl/freq0"), "1000\n");

  // pwm_tessel has been loaded since the first call, so this one is refused, yet it still takes a
  // place in the record below.
  EXPECT_EQ(loadFile(kTessel, &error), -1);
  EXPECT_EQ(error, EEXIST);
  EXPECT_EQ(unload("pwm_ctrl", &error), 0);
  EXPECT_FALSE(board.readFile(kPwmDuty).has_value()) << "unloading removes the attributes";
  EXPECT_EQ(unload("pwm_ctrl", &error), -1);
  EXPECT_EQ(error, ENOENT);

  // In order: load pwm_tessel, load pwm_ctrl, the refused second load, unload pwm_ctrl, the unload
  // that finds nothing. The size is asserted first because the indexing below would otherwise run
  // past the end.
  const auto calls = board.kernelModuleCalls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].op, KernelModuleCall::Op::Load);
  EXPECT_EQ(calls[0].name, "pwm_tessel");
  EXPECT_EQ(calls[0].params, "");
  EXPECT_EQ(calls[0].imageBytes, Board::moduleImage("pwm_tessel").size());
  EXPECT_EQ(calls[0].result, 0);
  EXPECT_EQ(calls[2].error, EEXIST);
  EXPECT_EQ(calls[3].op, KernelModuleCall::Op::Unload);
  EXPECT_EQ(calls[3].flags, static_cast<unsigned>(O_NONBLOCK));
  EXPECT_EQ(calls[4].error, ENOENT);
  const auto writes = board.attributeWrites();
  // Only the write to freq0 counts: the "0\n" that duty0 starts with and the reads leave no entry.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].path, "/sys/devices/platform/pwm-ctrl/freq0");
  EXPECT_EQ(writes[0].value, "1000\n");
}

TEST(KernelModules, AreKnownByTheirBuildNamesAndUnloadedOnlyUnderThem) {
  EXPECT_EQ(Board::kernelModuleName("pwm-tessel.ko"), "pwm_tessel");
  EXPECT_EQ(Board::kernelModuleName("pwm-ctrl"), "pwm_ctrl");
  // One trailing .ko goes and dashes turn into underscores, so a second suffix is kept as part of
  // the name.
  EXPECT_EQ(Board::kernelModuleName("a-b-c.ko.ko"), "a_b_c.ko");
  Board board;
  board.kernelModuleFiles();
  int error = 0;
  ASSERT_EQ(loadFile(kTessel, &error), 0);
  EXPECT_EQ(board.kernelModuleCalls().at(0).name, "pwm_tessel");
  // delete_module compares names exactly: the file's spelling names no
  // loaded module.
  EXPECT_EQ(unload("pwm-tessel", &error), -1);
  EXPECT_EQ(error, ENOENT);
  EXPECT_TRUE(board.isModuleLoaded("pwm_tessel"));
  EXPECT_EQ(unload("pwm_tessel", &error), 0);
  EXPECT_FALSE(board.isModuleLoaded("pwm_tessel"));
  // The controller's attributes stay until "pwm_ctrl" itself goes.
  ASSERT_EQ(loadFile("/system/lib/modules/pwm-ctrl.ko", &error), 0);
  EXPECT_EQ(unload("pwm-ctrl", &error), -1);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(board.readFile(kPwmDuty), "0\n");
  EXPECT_EQ(unload("pwm_ctrl", &error), 0);
  EXPECT_FALSE(board.readFile(kPwmDuty).has_value());
}

TEST(KernelModules, RefusalsAndBadImagesFailTheCall) {
  Board board;
  // Refusals are keyed by the build name with its underscore, while moduleFile() takes the file's
  // name. Each covers one operation on one module: pwm_tessel still loads below.
  board.kernelModuleFiles().refuseModuleLoad("pwm_ctrl", EPERM).refuseModuleUnload("pwm_tessel",
                                                                                   EBUSY);
  board.moduleFile("broken.ko", "no module in here");
  int error = 0;
  EXPECT_EQ(loadFile("/system/lib/modules/pwm-ctrl.ko", &error), -1);
  EXPECT_EQ(error, EPERM);
  EXPECT_FALSE(board.readFile(kPwmDuty).has_value());
  EXPECT_EQ(loadFile("/system/lib/modules/broken.ko", &error), -1);
  EXPECT_EQ(error, ENOEXEC);
  EXPECT_EQ(loadFile(kTessel, &error), 0);
  EXPECT_EQ(unload("pwm_tessel", &error), -1);
  EXPECT_EQ(error, EBUSY);
  EXPECT_TRUE(board.isModuleLoaded("pwm_tessel"));
}

TEST(KernelModules, ModulesLoadedBeforehandHaveTheirAttributesAtOnce) {
  Board board;
  // The preset stands in for both loads, so no files are put on the board and the one recorded
  // call is the unload.
  board.moduleLoaded("pwm_tessel").moduleLoaded("pwm_ctrl");
  EXPECT_EQ(board.readFile(kPwmDuty), "0\n");
  int error = 0;
  EXPECT_EQ(unload("pwm_tessel", &error), 0);
  EXPECT_EQ(board.kernelModuleCalls().size(), 1u) << "the preset state is no call";
}

TEST(KernelModules, ChildProcessesShareTheSameKernel) {
  Board board;
  board.kernelModuleFiles();
  int error = 0;
  ASSERT_EQ(loadFile(kTessel, &error), 0);
  ASSERT_EQ(loadFile("/system/lib/modules/pwm-ctrl.ko", &error), 0);
  const auto r = board.run({"/bin/sh", "-c",
                            "ls /system/lib/modules; echo 77 > /sys/devices/platform/pwm-ctrl/duty0; "
                            "cat /sys/devices/platform/pwm-ctrl/duty0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "pwm-ctrl.ko\npwm-tessel.ko\n77\n");
  // The shell's echo is a write from another process and still lands in this board's record; ls
  // and cat add nothing.
  const auto writes = board.attributeWrites();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].value, "77\n");
}

}  // namespace
