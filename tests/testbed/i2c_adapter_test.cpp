// The I2C adapters as a program sees them through i2c-dev.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
  // Stays -1 when the open fails, and the destructor then has nothing to close. Tests that depend
  // on the node assert on this first.
  int fd;
  explicit Node(const char* path) : fd(open(path, O_RDWR)) {}
  ~Node() {
    if (fd >= 0) close(fd);
  }
};

// One I2C_RDWR; returns the ioctl's result (errno in *error).
int rdwr(int fd, std::vector<i2c_msg> msgs, int* error = nullptr) {
  // The message list is this function's own copy, but each message points at a buffer of the
  // caller's, which must live until the ioctl returns. Data read from the device lands there
  // directly. On success the result is the number of messages carried out, not of bytes.
  i2c_rdwr_ioctl_data data{msgs.data(), static_cast<uint32_t>(msgs.size())};
  // Cleared first, so that *error is 0 after a success and not left over from an earlier call;
  // some tests check for that 0.
  errno = 0;
  const int rc = ioctl(fd, I2C_RDWR, &data);
  if (error != nullptr) *error = errno;
  return rc;
}

// A page write as one message: the two address bytes, then the data.
int eepromWrite(int fd, uint16_t address, Bytes data, int* error = nullptr) {
  // The address goes high byte first: 0x1240 becomes 0x12, 0x40. The data was taken by value, so
  // the caller's bytes are not changed by the insertion. Empty data leaves a message of just the
  // address.
  data.insert(data.begin(), {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)});
  return rdwr(fd, {{kEeprom, 0, static_cast<uint16_t>(data.size()), data.data()}}, error);
}

// The same bytes as two messages, the data joined to the address with
// I2C_M_NOSTART.
int eepromWriteNostart(int fd, uint16_t address, Bytes data, int* error = nullptr) {
  uint8_t addr[2] = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
  // The flag on the second message suppresses the repeated start and the address byte, so the
  // device sees one unbroken write. It still counts as a message: success is 2 here and 1 for
  // eepromWrite.
  return rdwr(fd,
              {{kEeprom, 0, 2, addr},
               {kEeprom, I2C_M_NOSTART, static_cast<uint16_t>(data.size()), data.data()}},
              error);
}

int eepromRead(int fd, uint16_t address, Bytes& out, int* error = nullptr) {
  uint8_t addr[2] = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
  // The first message sets the EEPROM's address counter, and the second reads from there after a
  // repeated start. The size of out decides how many bytes are read, so callers size it
  // beforehand. Success is 2.
  return rdwr(fd,
              {{kEeprom, 0, 2, addr},
               {kEeprom, I2C_M_RD, static_cast<uint16_t>(out.size()), out.data()}},
              error);
}

int smbusByte(int fd, uint8_t readWrite, uint8_t reg, uint8_t* value) {
  // The value goes in for a write and comes out for a read, and a failed read leaves it as it was.
  // The device is the one chosen earlier with I2C_SLAVE on the same open file, since an SMBus
  // request carries no address.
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
  // 0x1234 does not fit in a 7-bit address, whose highest value is 0x7f, so this one is refused at
  // the selection itself.
  EXPECT_EQ(ioctl(node.fd, I2C_SLAVE, 0x1234), -1);
  EXPECT_EQ(errno, EINVAL);
  const auto log = board.i2cTransfers(1);
  // The refused selection is recorded too, with its error, so the three ioctls above give three
  // entries.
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
    // Without a write cycle the EEPROM is ready again at once. Otherwise the second write of this
    // test could be refused as busy right after the first.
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
    // The result is the number of messages, so 2 means that both went through. Otherwise the three
    // bytes must still read 0xff, the content of an EEPROM that nothing was written to.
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

TEST(I2cAdapter, ProtocolManglingFlagsAreTakenOnlyWhereTheFunctionalityOffersThem) {
  struct Case {
    const char* name;
    uint16_t flag;
  };
  const Case kFlags[] = {
      {"I2C_M_IGNORE_NAK", I2C_M_IGNORE_NAK},
      {"I2C_M_REV_DIR_ADDR", I2C_M_REV_DIR_ADDR},
      {"I2C_M_NO_RD_ACK", I2C_M_NO_RD_ACK},
  };
  for (const bool offered : {false, true}) {
    Board board;
    board.eeprom(1).eepromWriteCycle(std::chrono::microseconds(0));
    // Two known bytes at address 0, different from each other and from the zeros in the read
    // buffer, so a read that did nothing cannot pass for one that worked.
    board.fillEeprom(1, Bytes{0x11, 0x22});
    if (offered) {
      board.i2cFunctionality(1, Board::kDefaultI2cFunctionality | I2C_FUNC_PROTOCOL_MANGLING);
    }
    Node node("/dev/i2c-1");
    for (const Case& c : kFlags) {
      SCOPED_TRACE(std::string(c.name) + (offered ? " offered" : " not offered"));
      uint8_t addr[2] = {0, 0};
      uint8_t out[2] = {0, 0};
      int error = 0;
      // The flag goes on the read message. The cast is needed because the | gives an int, which
      // may not be narrowed to the 16-bit flags field inside braces. Where the flag is offered,
      // the read returns the same bytes as a plain one.
      const int rc = rdwr(node.fd,
                          {{kEeprom, 0, 2, addr},
                           {kEeprom, static_cast<uint16_t>(I2C_M_RD | c.flag), 2, out}},
                          &error);
      if (offered) {
        EXPECT_EQ(rc, 2);
        EXPECT_EQ(out[0], 0x11);
        EXPECT_EQ(out[1], 0x22);
      } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(error, EOPNOTSUPP);
        EXPECT_EQ(out[0], 0);
      }
    }
  }
  // The default functionality offers none of them.
  EXPECT_EQ(Board::kDefaultI2cFunctionality & I2C_FUNC_PROTOCOL_MANGLING, 0u);
}

TEST(I2cAdapter, TransferToAnAbsentDeviceFailsWithEnxio) {
  Board board;
  board.i2cAdapter(1);
  Node node("/dev/i2c-1");
  // A pattern that would show if the failing read cleared or partly filled the buffer.
  Bytes out(4, 0xaa);
  int error = 0;
  EXPECT_EQ(eepromRead(node.fd, 0, out, &error), -1);
  EXPECT_EQ(error, ENXIO);
  EXPECT_EQ(out, Bytes(4, 0xaa)) << "a failed read leaves the buffer alone";
  const auto log = board.i2cTransfers(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].deviceBusy) << "nobody there is a failure, not a busy device";
}

TEST(I2cAdapter, TheRecordKeepsTheFirstTransfersAndCountsEveryOne) {
  // Each read of 4 bytes from an absent device is 6 message bytes (2 of
  // address, 4 to read into) and fails with ENXIO.
  struct Case {
    const char* name;
    size_t count, bytes;
    size_t kept;
  };
  // Whichever limit is reached first ends the recording. With 14 bytes allowed, two reads take 12
  // and a third would need 18, so two are kept. With a count of 3, the fourth read is the first
  // one dropped.
  const Case cases[] = {
      {"limited by count", 3, 1 << 20, 3},
      {"limited by bytes", 100, 14, 2},
      {"room for all", 100, 1 << 20, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    board.i2cAdapter(1).recordI2cTransfers(c.count, c.bytes);
    Node node("/dev/i2c-1");
    for (int i = 0; i < 5; ++i) {
      Bytes out(4);
      EXPECT_EQ(eepromRead(node.fd, 0, out), -1);
    }
    EXPECT_EQ(board.i2cTransfers(1).size(), c.kept);
    // The list is indexed by bus number. Reads that were not recorded still count as requests and
    // as failures, and the unrecorded ones make up the difference to 5. An absent device is not a
    // busy one, so no polls are counted.
    const testbed::I2cTally tally = board.i2cTallies()[1];
    EXPECT_EQ(tally.requests, 5u);
    EXPECT_EQ(tally.failed, 5u);
    EXPECT_EQ(tally.polls, 0u);
    EXPECT_EQ(tally.unrecorded, 5u - c.kept);
  }
}

TEST(I2cAdapter, RefusesMalformedTransfersAsI2cDevDoes) {
  Board board;
  board.eeprom(1);
  Node node("/dev/i2c-1");
  int error = 0;
  EXPECT_EQ(rdwr(node.fd, {}, &error), -1);
  EXPECT_EQ(error, EINVAL) << "no messages";
  std::vector<uint8_t> byte(1);
  // The messages share one buffer and each is valid by itself, so only their number, one above the
  // limit, can be the reason for the refusal.
  std::vector<i2c_msg> tooMany(43, i2c_msg{kEeprom, I2C_M_RD, 1, byte.data()});
  EXPECT_EQ(rdwr(node.fd, tooMany, &error), -1);
  EXPECT_EQ(error, EINVAL) << "more than 42 messages";
  i2c_smbus_data data{};
  i2c_smbus_ioctl_data args{I2C_SMBUS_READ, 0, 99, &data};
  // An address with a device on it is selected first, so that the next request fails for its size
  // and not for want of a device.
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
  // Register 0x0f holds the identity, so reading 0x3a proves that requests through this path reach
  // the accelerometer on bus 3.
  EXPECT_EQ(smbusByte(node.fd, I2C_SMBUS_READ, 0x0f, &id), 0);
  EXPECT_EQ(id, 0x3a);
  // Only the form in the directory may exist; the flat name for the same adapter must not appear
  // beside it.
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
  // The two faults are independent. The failed selection below does not use up the single failing
  // transfer, and the refusal of selections lasts until it is set back to 0.
  board.failTransfers(1, 1, EREMOTEIO).refuseSelect(1, EBUSY);
  errno = 0;
  EXPECT_EQ(ioctl(node.fd, I2C_SLAVE, kEeprom), -1);
  EXPECT_EQ(errno, EBUSY);
  Bytes out(2);
  int error = 0;
  // I2C_RDWR carries the address in its messages, so this transfer needs no selection and gets as
  // far as the injected error.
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
  // Bus 1: let two transfers complete, then fail one with EIO. The write cycle of 100 ms makes the
  // read that follows the write come too early, which puts a refused transfer between the two
  // completed ones.
  board.failTransfersAfter(1, 2, 1, EIO);
  Bytes out(1);
  int error = 0;
  EXPECT_EQ(eepromWrite(node.fd, 0, Bytes{7}), 1) << "first to complete";
  EXPECT_EQ(eepromRead(node.fd, 0, out, &error), -1);
  EXPECT_EQ(error, ENXIO) << "refused by the busy EEPROM, not counted";
  // Longer than the write cycle of 100 ms, so the EEPROM answers again.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(eepromRead(node.fd, 0, out), 2) << "second to complete";
  EXPECT_EQ(eepromRead(node.fd, 0, out, &error), -1);
  EXPECT_EQ(error, EIO) << "the third fails";
  EXPECT_EQ(eepromRead(node.fd, 0, out), 2) << "and only the third";
  EXPECT_EQ(out, Bytes{7});
}

TEST(I2cAdapter, KeepsTheSelectedAddressPerDescriptor) {
  Board board;
  // Two devices on one bus with different identities, 0x3a at the default address and 0x3b at
  // 0x1e. The identity byte read back thus tells which address a descriptor has selected.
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

// i2c-dev keeps the selected address in the open file: copies of the
// descriptor share it, a forked child shares it, and a new open starts
// without one, whatever number it gets.
TEST(I2cAdapter, TheSelectedAddressBelongsToTheOpenFile) {
  Board board;
  board.orientationAccelerometer(2, 0x3a).orientationAccelerometer(2, 0x3b, 0x1e);
  uint8_t value = 0;

  const int fd = open("/dev/i2c-2", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ioctl(fd, I2C_SLAVE, kAccel), 0);
  const int copy = dup(fd);
  ASSERT_GE(copy, 0);
  EXPECT_EQ(smbusByte(copy, I2C_SMBUS_READ, 0x0f, &value), 0) << strerror(errno);
  EXPECT_EQ(value, 0x3a);
  // A selection through the copy is the original's too.
  ASSERT_EQ(ioctl(copy, I2C_SLAVE, 0x1e), 0) << strerror(errno);
  EXPECT_EQ(smbusByte(fd, I2C_SMBUS_READ, 0x0f, &value), 0);
  EXPECT_EQ(value, 0x3b);
  // The open file outlives its first descriptor.
  ASSERT_EQ(close(fd), 0);
  // Cleared because it already holds 0x3b from the read before; the check must see a byte that
  // this read delivered.
  value = 0;
  EXPECT_EQ(smbusByte(copy, I2C_SMBUS_READ, 0x0f, &value), 0) << strerror(errno);
  EXPECT_EQ(value, 0x3b);

  // A child selects through the descriptor it inherited.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves with _exit, so it does not run the parent's test code, destructors or exit
  // handlers. Its status carries the result of the ioctl back, and the parent waits for it before
  // reading, so the selection has been made by then.
  if (child == 0) _exit(ioctl(copy, I2C_SLAVE, kAccel) == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(smbusByte(copy, I2C_SMBUS_READ, 0x0f, &value), 0);
  EXPECT_EQ(value, 0x3a);

  // The last close ends the open file; a new open has selected nothing,
  // and a transfer goes to no device, also under the old number.
  ASSERT_EQ(close(copy), 0);
  const int again = open("/dev/i2c-2", O_RDWR);
  ASSERT_GE(again, 0);
  // open returns the lowest free number, which need not be the old one. dup2 then puts the new
  // open file under the old number as well, so that both can be tried below.
  if (again != copy) {
    ASSERT_EQ(dup2(again, copy), copy);
  }
  for (const int d : {again, copy}) {
    errno = 0;
    EXPECT_EQ(smbusByte(d, I2C_SMBUS_READ, 0x0f, &value), -1);
    EXPECT_EQ(errno, ENXIO);
    const std::vector<testbed::I2cTransfer> log = board.i2cTransfers(2);
    ASSERT_FALSE(log.empty());
    // Slave 0 in the record stands for no selection: the address chosen before the last close has
    // not survived under the reused number.
    EXPECT_EQ(log.back().slave, 0);
  }
  if (again != copy) close(copy);
  // dup2 onto a copy's number ends that copy's share of the open file.
  ASSERT_EQ(ioctl(again, I2C_SLAVE, 0x1e), 0);
  const int other = open("/dev/i2c-2", O_RDWR);
  ASSERT_GE(other, 0);
  ASSERT_EQ(ioctl(other, I2C_SLAVE, kAccel), 0);
  // again had 0x1e selected and other has 0x1d. After dup2 the number refers to the open file of
  // other, so the identity read next must be 0x3a and not 0x3b.
  ASSERT_EQ(dup2(other, again), again);
  EXPECT_EQ(smbusByte(again, I2C_SMBUS_READ, 0x0f, &value), 0);
  EXPECT_EQ(value, 0x3a);
  close(other);
  close(again);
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
    // Node opens its path when it is constructed, so it can only be made once the EEPROM's adapter
    // exists. Hence the pointer, filled in here, instead of a plain member.
    node = std::make_unique<Node>("/dev/i2c-1");
    ASSERT_GE(node->fd, 0);
  }
  int fd() const { return node->fd; }
  Board board;
  // Declared after the board, so the descriptor is closed before the board goes away.
  std::unique_ptr<Node> node;
};

TEST_F(Eeprom, RandomReadReturnsTheStoredBytesAndCountsMessages) {
  Bytes image(32768);
  // As 7 is odd, the pattern repeats only every 256 bytes, so a read from a slightly wrong address
  // gives different data. At 0x1240 it starts with 0xc0, 0xc7.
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
  // Without bit 15, 0xfffe is 0x7ffe, two bytes before the end of the 32768. The four bytes come
  // from 0x7ffe, 0x7fff, 0 and 1.
  EXPECT_EQ(eepromRead(fd(), 0xfffe, out), 2);
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4}));
}

TEST_F(Eeprom, WritePastItsPageWrapsWithinThePage) {
  Bytes data(10);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xa0 + i);
  // The write starts at 124 in the 64-byte page from 64 to 127. Four bytes fit up to 127, and the
  // other six continue at the start of the same page, 64 to 69.
  ASSERT_EQ(eepromWrite(fd(), 64 + 60, data), 1);
  const Bytes memory = board.eepromContents(1);
  EXPECT_EQ(Bytes(memory.begin() + 124, memory.begin() + 128), (Bytes{0xa0, 0xa1, 0xa2, 0xa3}));
  EXPECT_EQ(Bytes(memory.begin() + 64, memory.begin() + 70),
            (Bytes{0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9}));
  EXPECT_EQ(memory[128], 0xff) << "the next page is untouched";
}

TEST_F(Eeprom, RefusesEverythingDuringItsWriteCycleAndRecovers) {
  // Replaces the zero write cycle of SetUp. It must be long enough for both refused transfers
  // below to fall within it.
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
  // Counted from the end of the record: the write, the refused write, the refused read.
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
  // Address 0x0080, then two data bytes. The EEPROM stores data only at a stop, and here a
  // repeated start for the read comes instead. Both messages are still acknowledged, so the result
  // is 2.
  uint8_t writeBytes[4] = {0x00, 0x80, 0x11, 0x22};
  uint8_t readBack[2] = {0, 0};
  EXPECT_EQ(rdwr(fd(), {{kEeprom, 0, 4, writeBytes}, {kEeprom, I2C_M_RD, 2, readBack}}), 2);
  EXPECT_EQ(readBack[0], 0xff) << "the read sees the memory, not the abandoned data";
  Bytes out(2);
  // A write cycle would last 500 ms and refuse this read, so its success right away shows that
  // none is running. The same reasoning serves the next test.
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
  // The same tilt of 0x1234, -1 and 5 is laid out by identity. 0x3a has 16 bits per axis, low byte
  // first: 0x34 at 0x28 and 0x12 at 0x29, while 0x2d is the high byte of 5 and so 0. 0x3b shows
  // one byte per axis at the odd registers, the low byte of the value: 0x34, 0xff and 0x05.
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
    // Entry 0 is the selection of the address, so the control write is entry 1.
    EXPECT_EQ(log[1].request, I2cRequest::Smbus);
    EXPECT_EQ(log[1].slave, kAccel);
    EXPECT_EQ(log[1].smbusCommand, 0x20);
  }
}

// The block transfers of the SMBus emulation, as the kernel makes them of
// plain messages: a command byte, then up to 32 bytes read after a
// repeated start or written after it.
TEST(I2cAdapter, I2cBlockTransfersFollowTheSmbusEmulation) {
  Board board;
  board.kestrelm().eepromWriteCycle(std::chrono::microseconds(0));
  Bytes image(64);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i + 1);
  board.fillEeprom(1, image);
  board.tilt(2, 0x1234, -2, 0x40);

  auto block = [](int fd, uint8_t readWrite, uint8_t command, uint32_t size, i2c_smbus_data* d) {
    i2c_smbus_ioctl_data args{readWrite, command, size, d};
    errno = 0;
    return ioctl(fd, I2C_SMBUS, &args);
  };

  Node eeprom("/dev/i2c-1");
  ASSERT_EQ(ioctl(eeprom.fd, I2C_SLAVE, kEeprom), 0);
  // The EEPROM takes the command byte as its address's high byte and
  // reads on from its counter: set it to 0 first with a two-byte write.
  uint8_t zero[2] = {0, 0};
  ASSERT_EQ(rdwr(eeprom.fd, {{kEeprom, 0, 2, zero}}), 1);
  i2c_smbus_data d{};
  // block[0] is the count and the data starts at block[1], which is why the comparisons below
  // begin at 1.
  d.block[0] = I2C_SMBUS_BLOCK_MAX;
  ASSERT_EQ(block(eeprom.fd, I2C_SMBUS_READ, 0, I2C_SMBUS_I2C_BLOCK_DATA, &d), 0)
      << strerror(errno);
  EXPECT_EQ(Bytes(d.block + 1, d.block + 33), Bytes(image.begin(), image.begin() + 32));
  const testbed::I2cTransfer t = board.i2cTransfers(1).back();
  ASSERT_EQ(t.messages.size(), 2u);
  EXPECT_EQ(t.messages[0].data, Bytes{0});
  EXPECT_EQ(t.messages[1].flags, I2C_M_RD);
  EXPECT_EQ(t.messages[1].data.size(), 32u);
  // The old form reads 32 bytes whatever the count says.
  i2c_smbus_data broken{};
  broken.block[0] = 4;
  ASSERT_EQ(block(eeprom.fd, I2C_SMBUS_READ, 0, I2C_SMBUS_I2C_BLOCK_BROKEN, &broken), 0);
  EXPECT_EQ(broken.block[0], I2C_SMBUS_BLOCK_MAX);
  // The first block left the counter at 32, and the command byte 0 only sets the high byte of the
  // address, so this read brings the second half of the image.
  EXPECT_EQ(Bytes(broken.block + 1, broken.block + 33), Bytes(image.begin() + 32, image.end()));

  // More than 32 bytes is refused before anything reaches the bus.
  const size_t before = board.i2cTransfers(1).size();
  for (uint8_t rw : {I2C_SMBUS_READ, I2C_SMBUS_WRITE}) {
    i2c_smbus_data big{};
    big.block[0] = I2C_SMBUS_BLOCK_MAX + 1;
    EXPECT_EQ(block(eeprom.fd, rw, 0, I2C_SMBUS_I2C_BLOCK_DATA, &big), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(block(eeprom.fd, rw, 0, I2C_SMBUS_BLOCK_DATA, &big), -1);
    // The length of an SMBus block read would come from the device, and the adapter does not offer
    // that, so the read fails as unsupported whatever count is given. A write is judged by its
    // count of 33.
    EXPECT_EQ(errno, rw == I2C_SMBUS_READ ? EOPNOTSUPP : EINVAL);
  }
  // Refused requests may still be recorded, but an entry without messages means that nothing was
  // sent.
  for (size_t i = before; i < board.i2cTransfers(1).size(); ++i) {
    EXPECT_TRUE(board.i2cTransfers(1)[i].messages.empty());
  }

  Node accel("/dev/i2c-2");
  ASSERT_EQ(ioctl(accel.fd, I2C_SLAVE, kAccel), 0);
  // The axes in one read, auto-incrementing from 0x28.
  i2c_smbus_data axes{};
  axes.block[0] = 6;
  // Bit 7 of the command makes the register number advance after each byte; without it the number
  // would not move on. From 0x28 the six bytes are 0x1234, -2 and 0x40, low byte first.
  ASSERT_EQ(block(accel.fd, I2C_SMBUS_READ, 0x28 | 0x80, I2C_SMBUS_I2C_BLOCK_DATA, &axes), 0);
  EXPECT_EQ(Bytes(axes.block + 1, axes.block + 7), (Bytes{0x34, 0x12, 0xfe, 0xff, 0x40, 0x00}));
  // An I2C block write: the command byte, then the data.
  i2c_smbus_data control{};
  control.block[0] = 2;
  control.block[1] = 0x47;
  control.block[2] = 0x08;
  ASSERT_EQ(block(accel.fd, I2C_SMBUS_WRITE, 0x26 | 0x80, I2C_SMBUS_I2C_BLOCK_DATA, &control), 0);
  EXPECT_EQ(board.accelerometerRegister(2, 0x26), 0x47);
  EXPECT_EQ(board.accelerometerRegister(2, 0x27), 0x08);
  // An SMBus block write carries its count after the command.
  i2c_smbus_data counted{};
  counted.block[0] = 1;
  counted.block[1] = 0x5a;
  ASSERT_EQ(block(accel.fd, I2C_SMBUS_WRITE, 0x22 | 0x80, I2C_SMBUS_BLOCK_DATA, &counted), 0);
  // The command is 0x22 | 0x80 = 0xa2. The accelerometer has no notion of a count, so it stores
  // the 1 in register 0x22 and the data byte in 0x23.
  EXPECT_EQ(board.i2cTransfers(2).back().messages.at(0).data, (Bytes{0xa2, 1, 0x5a}));
  EXPECT_EQ(board.accelerometerRegister(2, 0x22), 1);
  EXPECT_EQ(board.accelerometerRegister(2, 0x23), 0x5a);
  // A process call: a word written, a word read after a repeated start
  // (here the two registers after it, written above).
  i2c_smbus_data call{};
  call.word = 0x0911;
  // The word goes out low byte first: 0x11 to register 0x24 and 0x09 to 0x25. The read carries on
  // at 0x26 and 0x27, which hold 0x47 and 0x08 from the I2C block write, hence 0x0847. Changing
  // that write changes this result.
  ASSERT_EQ(block(accel.fd, I2C_SMBUS_WRITE, 0x24 | 0x80, I2C_SMBUS_PROC_CALL, &call), 0);
  EXPECT_EQ(board.accelerometerRegister(2, 0x24), 0x11);
  EXPECT_EQ(board.accelerometerRegister(2, 0x25), 0x09);
  EXPECT_EQ(call.word, 0x0847);
}

TEST(OrientationAccelerometer, SmbusToAnUnselectedOrAbsentAddressFails) {
  Board board;
  board.orientationAccelerometer(2);
  Node node("/dev/i2c-2");
  uint8_t v = 0;
  errno = 0;
  EXPECT_EQ(smbusByte(node.fd, I2C_SMBUS_READ, 0x0f, &v), -1) << "no address selected";
  EXPECT_EQ(errno, ENXIO);
  // Selecting the empty address succeeds, so the error below comes from the transfer finding no
  // device, not from a missing selection.
  ASSERT_EQ(ioctl(node.fd, I2C_SLAVE, 0x1e), 0);
  errno = 0;
  EXPECT_EQ(smbusByte(node.fd, I2C_SMBUS_READ, 0x0f, &v), -1);
  EXPECT_EQ(errno, ENXIO);
}

}  // namespace
