// The I2C adapters as a program sees them through i2c-dev.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "testbed/testbed.h"

namespace {

using testbed::Board;
using testbed::Bytes;
using testbed::I2cRequest;

constexpr uint16_t kEeprom = 0x50;
constexpr uint16_t kAccel = 0x1d;

// An open adapter node, closed at the end of the test.
struct Node {
  int fd;
  explicit Node(const char* path) : fd(open(path, O_RDWR)) {}
  ~Node() {
    if (fd >= 0) close(fd);
  }
};

// One I2C_RDWR; returns the ioctl's result (errno in *error).
int rdwr(int fd, std::vector<i2c_msg> msgs, int* error = nullptr) {
  i2c_rdwr_ioctl_data data{msgs.data(), static_cast<uint32_t>(msgs.size())};
  errno = 0;
  const int rc = ioctl(fd, I2C_RDWR, &data);
  if (error != nullptr) *error = errno;
  return rc;
}

// A page write as one message: the two address bytes, then the data.
int eepromWrite(int fd, uint16_t address, Bytes data, int* error = nullptr) {
  data.insert(data.begin(), {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)});
  return rdwr(fd, {{kEeprom, 0, static_cast<uint16_t>(data.size()), data.data()}}, error);
}

// The same bytes as two messages, the data joined to the address with
// I2C_M_NOSTART.
int eepromWriteNostart(int fd, uint16_t address, Bytes data, int* error = nullptr) {
  uint8_t addr[2] = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
  return rdwr(fd,
              {{kEeprom, 0, 2, addr},
               {kEeprom, I2C_M_NOSTART, static_cast<uint16_t>(data.size()), data.data()}},
              error);
}

int eepromRead(int fd, uint16_t address, Bytes& out, int* error = nullptr) {
  uint8_t addr[2] = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
  return rdwr(fd,
              {{kEeprom, 0, 2, addr},
               {kEeprom, I2C_M_RD, static_cast<uint16_t>(out.size()), out.data()}},
              error);
}

int smbusByte(int fd, uint8_t readWrite, uint8_t reg, uint8_t* value) {
  i2c_smbus_data data{};
  data.byte = *value;
  i2c_smbus_ioctl_data args{readWrite, reg, I2C_SMBUS_BYTE_DATA, &data};
  const int rc = ioctl(fd, I2C_SMBUS, &args);
  if (rc == 0 && readWrite == I2C_SMBUS_READ) *value = data.byte;
  return rc;
}

TEST(I2cAdapter, AnswersFuncsAndSelectsAnyValidAddressLikeI2cDev) {
  Board board;
  board.i2cAdapter(1);
  Node node("/dev/i2c-1");
  ASSERT_GE(node.fd, 0);
  unsigned long funcs = 0;
  EXPECT_EQ(ioctl(node.fd, I2C_FUNCS, &funcs), 0);
  EXPECT_EQ(funcs, I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL) << "no I2C_FUNC_NOSTART by default";
  // Selecting an address with no device on it succeeds: i2c-dev does not
  // touch the bus; the first transfer finds nobody.
  EXPECT_EQ(ioctl(node.fd, I2C_SLAVE, 0x42), 0);
  errno = 0;
  EXPECT_EQ(ioctl(node.fd, I2C_SLAVE, 0x1234), -1);
  EXPECT_EQ(errno, EINVAL);
  const auto log = board.i2cTransfers(1);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].request, I2cRequest::Funcs);
  EXPECT_EQ(log[1].request, I2cRequest::Slave);
  EXPECT_EQ(log[1].argument, 0x42u);
  EXPECT_EQ(log[2].error, EINVAL);
}

TEST(I2cAdapter, NostartIsTakenOnlyWhereTheFunctionalityOffersIt) {
  struct Case {
    const char* name;
    unsigned long functions;  // 0: the default
    int result;
    int error;
  };
  const Case kCases[] = {
      {"default adapter", 0, -1, EOPNOTSUPP},
      {"mask without I2C_FUNC_NOSTART", I2C_FUNC_I2C, -1, EOPNOTSUPP},
      {"mask with I2C_FUNC_NOSTART", Board::kDefaultI2cFunctionality | I2C_FUNC_NOSTART, 2, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Board board;
    board.eeprom(1).eepromWriteCycle(std::chrono::microseconds(0));
    if (c.functions != 0) board.i2cFunctionality(1, c.functions);
    Node node("/dev/i2c-1");
    unsigned long funcs = 0;
    ASSERT_EQ(ioctl(node.fd, I2C_FUNCS, &funcs), 0);
    EXPECT_EQ(funcs, c.functions != 0 ? c.functions : Board::kDefaultI2cFunctionality);
    int error = 0;
    EXPECT_EQ(eepromWriteNostart(node.fd, 0x40, Bytes{1, 2, 3}, &error), c.result);
    EXPECT_EQ(error, c.error);
    const Bytes memory = board.eepromContents(1);
    const Bytes expected = c.result == 2 ? Bytes{1, 2, 3} : Bytes{0xff, 0xff, 0xff};
    EXPECT_EQ(Bytes(memory.begin() + 0x40, memory.begin() + 0x43), expected);
    // A refused transfer never reached the bus: the device was not even
    // addressed, so no write cycle and nothing else changed.
    EXPECT_EQ(Bytes(memory.begin(), memory.begin() + 0x40), Bytes(0x40, 0xff));
    // One message of the same bytes works on every adapter.
    EXPECT_EQ(eepromWrite(node.fd, 0x80, Bytes{4, 5}, &error), 1);
    EXPECT_EQ(board.eepromContents(1)[0x81], 5);
  }
}

TEST(I2cAdapter, TransferToAnAbsentDeviceFailsWithEnxio) {
  Board board;
  board.i2cAdapter(1);
  Node node("/dev/i2c-1");
  Bytes out(4, 0xaa);
  int error = 0;
  EXPECT_EQ(eepromRead(node.fd, 0, out, &error), -1);
  EXPECT_EQ(error, ENXIO);
  EXPECT_EQ(out, Bytes(4, 0xaa)) << "a failed read leaves the buffer alone";
  const auto log = board.i2cTransfers(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].deviceBusy) << "nobody there is a failure, not a busy device";
}

TEST(I2cAdapter, RefusesMalformedTransfersAsI2cDevDoes) {
  Board board;
  board.eeprom(1);
  Node node("/dev/i2c-1");
  int error = 0;
  EXPECT_EQ(rdwr(node.fd, {}, &error), -1);
  EXPECT_EQ(error, EINVAL) << "no messages";
  std::vector<uint8_t> byte(1);
  std::vector<i2c_msg> tooMany(43, i2c_msg{kEeprom, I2C_M_RD, 1, byte.data()});
  EXPECT_EQ(rdwr(node.fd, tooMany, &error), -1);
  EXPECT_EQ(error, EINVAL) << "more than 42 messages";
  i2c_smbus_data data{};
  i2c_smbus_ioctl_data args{I2C_SMBUS_READ, 0, 99, &data};
  ASSERT_EQ(ioctl(node.fd, I2C_SLAVE, kEeprom), 0);
  errno = 0;
  EXPECT_EQ(ioctl(node.fd, I2C_SMBUS, &args), -1);
  EXPECT_EQ(errno, EINVAL) << "unknown SMBus size";
  EXPECT_EQ(ioctl(node.fd, 0x0799, 0), -1);
  EXPECT_EQ(errno, ENOTTY) << "not an i2c-dev request";
}

TEST(I2cAdapter, NodeUnderDevI2cDirectoryWorksToo) {
  Board board;
  board.i2cAdapter(3, testbed::I2cNode::Directory).orientationAccelerometer(3);
  Node node("/dev/i2c/3");
  ASSERT_GE(node.fd, 0);
  ASSERT_EQ(ioctl(node.fd, I2C_SLAVE, kAccel), 0);
  uint8_t id = 0;
  EXPECT_EQ(smbusByte(node.fd, I2C_SMBUS_READ, 0x0f, &id), 0);
  EXPECT_EQ(id, 0x3a);
  EXPECT_EQ(access("/dev/i2c-3", F_OK), -1);
}

TEST(I2cAdapter, NodeThatIsNoAdapterRefusesI2cRequests) {
  Board board;
  board.notAnAdapter("/dev/i2c-7");
  Node node("/dev/i2c-7");
  ASSERT_GE(node.fd, 0);
  unsigned long funcs = 0;
  errno = 0;
  EXPECT_EQ(ioctl(node.fd, I2C_FUNCS, &funcs), -1);
  EXPECT_EQ(errno, ENOTTY);
}

TEST(I2cAdapter, InjectedFaultsFailTransfersAndSelects) {
  Board board;
  board.eeprom(1).eepromWriteCycle(std::chrono::microseconds(0));
  Node node("/dev/i2c-1");
  board.failTransfers(1, 1, EREMOTEIO).refuseSelect(1, EBUSY);
  errno = 0;
  EXPECT_EQ(ioctl(node.fd, I2C_SLAVE, kEeprom), -1);
  EXPECT_EQ(errno, EBUSY);
  Bytes out(2);
  int error = 0;
  EXPECT_EQ(eepromRead(node.fd, 0, out, &error), -1);
  EXPECT_EQ(error, EREMOTEIO);
  EXPECT_EQ(eepromRead(node.fd, 0, out, &error), 2) << "only the next transfer fails";
  board.refuseSelect(1, 0);
  EXPECT_EQ(ioctl(node.fd, I2C_SLAVE, kEeprom), 0);
}

TEST(I2cAdapter, FaultsInjectedLaterCountOnlyCompletedTransfers) {
  Board board;
  board.eeprom(1).eepromWriteCycle(std::chrono::milliseconds(100));
  Node node("/dev/i2c-1");
  board.failTransfersAfter(1, 2, 1, EIO);
  Bytes out(1);
  int error = 0;
  EXPECT_EQ(eepromWrite(node.fd, 0, Bytes{7}), 1) << "first to complete";
  EXPECT_EQ(eepromRead(node.fd, 0, out, &error), -1);
  EXPECT_EQ(error, ENXIO) << "refused by the busy EEPROM, not counted";
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(eepromRead(node.fd, 0, out), 2) << "second to complete";
  EXPECT_EQ(eepromRead(node.fd, 0, out, &error), -1);
  EXPECT_EQ(error, EIO) << "the third fails";
  EXPECT_EQ(eepromRead(node.fd, 0, out), 2) << "and only the third";
  EXPECT_EQ(out, Bytes{7});
}

TEST(I2cAdapter, KeepsTheSelectedAddressPerDescriptor) {
  Board board;
  board.orientationAccelerometer(2, 0x3a).orientationAccelerometer(2, 0x3b, 0x1e);
  Node first("/dev/i2c-2");
  Node second("/dev/i2c-2");
  ASSERT_EQ(ioctl(first.fd, I2C_SLAVE, kAccel), 0);
  ASSERT_EQ(ioctl(second.fd, I2C_SLAVE, 0x1e), 0);
  uint8_t a = 0, b = 0;
  EXPECT_EQ(smbusByte(first.fd, I2C_SMBUS_READ, 0x0f, &a), 0);
  EXPECT_EQ(smbusByte(second.fd, I2C_SMBUS_READ, 0x0f, &b), 0);
  EXPECT_EQ(a, 0x3a);
  EXPECT_EQ(b, 0x3b);
}

TEST(I2cAdapter, ServesAChildProcessAsWellAsThisOne) {
  Board board;
  board.eeprom(1);
  board.fillEeprom(1, Bytes{'h', 'i'});
  // A child on the board reads the adapter through the same model.
  const auto r = board.run({"/bin/sh", "-c", "test -c /dev/i2c-1 && echo adapter"});
  EXPECT_EQ(r.out, "adapter\n") << r.err;
}

// ---------------------------------------------------------------------------
// The EEPROM through I2C_RDWR
// ---------------------------------------------------------------------------

class Eeprom : public ::testing::Test {
 protected:
  void SetUp() override {
    board.eeprom(1).eepromWriteCycle(std::chrono::microseconds(0));
    node = std::make_unique<Node>("/dev/i2c-1");
    ASSERT_GE(node->fd, 0);
  }
  int fd() const { return node->fd; }
  Board board;
  std::unique_ptr<Node> node;
};

TEST_F(Eeprom, RandomReadReturnsTheStoredBytesAndCountsMessages) {
  Bytes image(32768);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  board.fillEeprom(1, image);
  Bytes out(64);
  EXPECT_EQ(eepromRead(fd(), 0x1240, out), 2);
  EXPECT_EQ(out, Bytes(image.begin() + 0x1240, image.begin() + 0x1240 + 64));
  const auto log = board.i2cTransfers(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].result, 2);
  ASSERT_EQ(log[0].messages.size(), 2u);
  EXPECT_EQ(log[0].messages[0].data, (Bytes{0x12, 0x40}));
  EXPECT_EQ(log[0].messages[1].flags, I2C_M_RD);
  EXPECT_EQ(log[0].messages[1].data, out);
}

TEST_F(Eeprom, AddressBitFifteenIsIgnoredAndSequentialReadsWrapAtTheEnd) {
  Bytes image(32768, 0);
  image[0x7ffe] = 1;
  image[0x7fff] = 2;
  image[0] = 3;
  image[1] = 4;
  board.fillEeprom(1, image);
  Bytes out(4);
  EXPECT_EQ(eepromRead(fd(), 0xfffe, out), 2);
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4}));
}

TEST_F(Eeprom, WritePastItsPageWrapsWithinThePage) {
  Bytes data(10);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xa0 + i);
  ASSERT_EQ(eepromWrite(fd(), 64 + 60, data), 1);
  const Bytes memory = board.eepromContents(1);
  EXPECT_EQ(Bytes(memory.begin() + 124, memory.begin() + 128), (Bytes{0xa0, 0xa1, 0xa2, 0xa3}));
  EXPECT_EQ(Bytes(memory.begin() + 64, memory.begin() + 70),
            (Bytes{0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9}));
  EXPECT_EQ(memory[128], 0xff) << "the next page is untouched";
}

TEST_F(Eeprom, RefusesEverythingDuringItsWriteCycleAndRecovers) {
  board.eepromWriteCycle(std::chrono::milliseconds(200));
  ASSERT_EQ(eepromWrite(fd(), 0, Bytes{1, 2, 3}), 1);
  int error = 0;
  Bytes out(3);
  EXPECT_EQ(eepromWrite(fd(), 64, Bytes{9}, &error), -1);
  EXPECT_EQ(error, ENXIO);
  EXPECT_EQ(eepromRead(fd(), 0, out, &error), -1);
  EXPECT_EQ(error, ENXIO);
  const auto log = board.i2cTransfers(1);
  ASSERT_GE(log.size(), 3u);
  EXPECT_FALSE(log[log.size() - 3].deviceBusy) << "the write itself";
  EXPECT_TRUE(log[log.size() - 2].deviceBusy) << "refused while busy: an acknowledge poll";
  EXPECT_TRUE(log[log.size() - 1].deviceBusy);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(eepromRead(fd(), 0, out), 2);
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
  EXPECT_EQ(board.eepromContents(1)[64], 0xff) << "the refused write stored nothing";
}

TEST_F(Eeprom, RepeatedStartAbandonsTheDataOfAWrite) {
  board.eepromWriteCycle(std::chrono::milliseconds(500));
  uint8_t writeBytes[4] = {0x00, 0x80, 0x11, 0x22};
  uint8_t readBack[2] = {0, 0};
  EXPECT_EQ(rdwr(fd(), {{kEeprom, 0, 4, writeBytes}, {kEeprom, I2C_M_RD, 2, readBack}}), 2);
  EXPECT_EQ(readBack[0], 0xff) << "the read sees the memory, not the abandoned data";
  Bytes out(2);
  EXPECT_EQ(eepromRead(fd(), 0x80, out), 2) << "and no write cycle started";
  EXPECT_EQ(out, (Bytes{0xff, 0xff}));
}

TEST_F(Eeprom, AnAddressOnlyWriteStartsNoWriteCycle) {
  board.eepromWriteCycle(std::chrono::milliseconds(500));
  EXPECT_EQ(eepromWrite(fd(), 0x100, Bytes{}), 1);
  Bytes out(1);
  EXPECT_EQ(eepromRead(fd(), 0x100, out), 2);
}

// ---------------------------------------------------------------------------
// The orientation accelerometer through I2C_SMBUS
// ---------------------------------------------------------------------------

TEST(OrientationAccelerometer, ReadsIdentityAndAxesAndKeepsControlWrites) {
  struct Case {
    uint8_t identity;
    std::vector<std::pair<uint8_t, uint8_t>> expected;  // register, value
  };
  const Case cases[] = {
      {0x3a, {{0x0f, 0x3a}, {0x28, 0x34}, {0x29, 0x12}, {0x2a, 0xff}, {0x2b, 0xff}, {0x2d, 0x00}}},
      {0x3b, {{0x0f, 0x3b}, {0x29, 0x34}, {0x2b, 0xff}, {0x2d, 0x05}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "identity " << int(c.identity));
    Board board;
    board.orientationAccelerometer(2, c.identity).tilt(2, 0x1234, -1, 5);
    Node node("/dev/i2c-2");
    ASSERT_EQ(ioctl(node.fd, I2C_SLAVE, kAccel), 0);
    uint8_t v = 0x47;
    EXPECT_EQ(smbusByte(node.fd, I2C_SMBUS_WRITE, 0x20, &v), 0);
    EXPECT_EQ(board.accelerometerRegister(2, 0x20), 0x47);
    for (auto [reg, value] : c.expected) {
      uint8_t got = 0;
      EXPECT_EQ(smbusByte(node.fd, I2C_SMBUS_READ, reg, &got), 0);
      EXPECT_EQ(got, value) << "register " << int(reg);
    }
    const auto log = board.i2cTransfers(2);
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[1].request, I2cRequest::Smbus);
    EXPECT_EQ(log[1].slave, kAccel);
    EXPECT_EQ(log[1].smbusCommand, 0x20);
  }
}

TEST(OrientationAccelerometer, SmbusToAnUnselectedOrAbsentAddressFails) {
  Board board;
  board.orientationAccelerometer(2);
  Node node("/dev/i2c-2");
  uint8_t v = 0;
  errno = 0;
  EXPECT_EQ(smbusByte(node.fd, I2C_SMBUS_READ, 0x0f, &v), -1) << "no address selected";
  EXPECT_EQ(errno, ENXIO);
  ASSERT_EQ(ioctl(node.fd, I2C_SLAVE, 0x1e), 0);
  errno = 0;
  EXPECT_EQ(smbusByte(node.fd, I2C_SMBUS_READ, 0x0f, &v), -1);
  EXPECT_EQ(errno, ENXIO);
}

}  // namespace
