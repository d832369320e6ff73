// Round trips through the simulated board: each i2c-dev or evdev ioctl on a
// mocked node goes over a socket to umockdev's thread and back, and each
// sysfs write or kernel-module call goes through the shim's record files.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "testbed/eeprom.h"
#include "testbed/testbed.h"

namespace {

constexpr uint16_t kEeprom = 0x50;

// The board and its descriptor are set up once, before the timed loop, so an iteration costs one
// combined ioctl. The descriptor is closed while the board still exists, since the board is
// destroyed only at the end of the function.
void BM_EepromRandomRead64(benchmark::State& state) {
  testbed::Board board;
  board.eeprom(1);
  const int fd = open("/dev/i2c-1", O_RDWR);
  uint8_t addr[2] = {0x01, 0x00};
  uint8_t buf[64];
  // The first message writes the two address bytes, high byte first, so 0x01, 0x00 selects byte
  // 256; the second reads 64 bytes from there. Both travel in one ioctl, which returns the number
  // of messages completed, so success is 2 rather than 0.
  i2c_msg msgs[2] = {{kEeprom, 0, 2, addr}, {kEeprom, I2C_M_RD, 64, buf}};
  i2c_rdwr_ioctl_data rdwr{msgs, 2};
  for (auto _ : state) {
    if (ioctl(fd, I2C_RDWR, &rdwr) != 2) state.SkipWithError("I2C_RDWR failed");
    benchmark::DoNotOptimize(buf);
  }
  close(fd);
}
BENCHMARK(BM_EepromRandomRead64)->Unit(benchmark::kMicrosecond);

void BM_SmbusByteRead(benchmark::State& state) {
  testbed::Board board;
  board.orientationAccelerometer(2);
  const int fd = open("/dev/i2c-2", O_RDWR);
  // An SMBus request carries no device address, so the descriptor must be bound to 0x1d before the
  // loop.
  ioctl(fd, I2C_SLAVE, 0x1d);
  i2c_smbus_data data{};
  i2c_smbus_ioctl_data args{I2C_SMBUS_READ, 0x0f, I2C_SMBUS_BYTE_DATA, &data};
  for (auto _ : state) {
    if (ioctl(fd, I2C_SMBUS, &args) != 0) state.SkipWithError("I2C_SMBUS failed");
  }
  close(fd);
}
BENCHMARK(BM_SmbusByteRead)->Unit(benchmark::kMicrosecond);

void BM_EvdevName(benchmark::State& state) {
  testbed::Board board;
  board.accelerometerInput();
  const int fd = open("/dev/input/event3", O_RDONLY);
  char name[80];
  for (auto _ : state) {
    // On success the ioctl returns the number of bytes copied, so anything below 1 counts as a
    // failure.
    if (ioctl(fd, EVIOCGNAME(79), name) < 1) state.SkipWithError("EVIOCGNAME failed");
  }
  close(fd);
}
BENCHMARK(BM_EvdevName)->Unit(benchmark::kMicrosecond);

// Open, write, close of an attribute: what the lights module does per
// brightness change.
void BM_AttributeWrite(benchmark::State& state) {
  testbed::Board board;
  board.moduleLoaded("pwm_ctrl");
  for (auto _ : state) {
    const int fd = open("/sys/devices/platform/pwm-ctrl/duty0", O_RDWR);
    // The count of 4 covers the three digits and the newline, leaving out the literal's
    // terminating NUL. A failed open short-circuits the write.
    if (fd < 0 || write(fd, "128\n", 4) != 4) state.SkipWithError("attribute write failed");
    close(fd);
  }
}
BENCHMARK(BM_AttributeWrite)->Unit(benchmark::kMicrosecond);

void BM_ModuleLoadUnload(benchmark::State& state) {
  testbed::Board board;
  // Built once outside the loop, so only the two system calls are timed.
  const std::string image = testbed::Board::moduleImage("pwm_tessel");
  for (auto _ : state) {
    // Each iteration must unload what it loaded, or the next load would find the module already
    // present. The unload is tried only after a successful load.
    if (syscall(SYS_init_module, image.data(), image.size(), "") != 0 ||
        syscall(SYS_delete_module, "pwm_tessel", O_NONBLOCK) != 0) {
      state.SkipWithError("module call failed");
    }
  }
}
BENCHMARK(BM_ModuleLoadUnload)->Unit(benchmark::kMicrosecond)->Iterations(500);

// The EEPROM model alone: one 64-byte page written and read back.
void BM_EepromModelPage(benchmark::State& state) {
  testbed::I2cBus bus;
  bus.attach(kEeprom, std::make_unique<testbed::Eeprom24c256>(std::chrono::microseconds(0)));
  // I2C_M_NOSTART continues the first message without a new start, so two address bytes and 64
  // data bytes form one write. Address 0x0100 is 256, or 4 * 64, so the data fills exactly one
  // page.
  std::vector<testbed::I2cMessage> write = {{kEeprom, 0, testbed::Bytes{0x01, 0x00}},
                                            {kEeprom, I2C_M_NOSTART, testbed::Bytes(64, 0x5a)}};
  std::vector<testbed::I2cMessage> read = {{kEeprom, 0, testbed::Bytes{0x01, 0x00}},
                                           {kEeprom, I2C_M_RD, testbed::Bytes(64)}};
  for (auto _ : state) {
    // Fresh copies give every iteration the same starting messages; making them is part of the
    // measured time.
    auto w = write;
    auto r = read;
    bus.transfer(w, testbed::BusClock::now());
    bus.transfer(r, testbed::BusClock::now());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EepromModelPage);

}  // namespace

BENCHMARK_MAIN();
