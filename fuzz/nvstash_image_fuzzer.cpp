// i2c-nvstash's stored image: the inode read back from whatever the EEPROM
// holds (dump and print), and a store of whatever standard input holds.
//
// Input:
//   byte 0   the command: 0 dump, 1 print the inode, 2 store
//   byte 1   the transfer that fails (counted from 0), 255 for none
//   dump, print: the next 64 bytes are the inode (missing ones read 0xFF,
//            as on an erased device), the rest the start of the data area
//   store:   the rest is standard input, repeated 2^(byte 2 % 10) times, so
//            that inputs beyond the data area's size come up
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/eeprom_stub.h"
#include "fuzz/streams.h"
#include "tools/nvstash/image.h"

namespace {

constexpr int kFd = 3;  // any open-looking descriptor: the stub takes the place of the device
constexpr long kAddress = eeprom_stub::kDeviceAddress;

uint32_t word(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The run's inode record starts out zero, as in a fresh process.
void zeroInodeRecord() {
  eeprom_stub::reset();
  eeprom_stub::Device& d = eeprom_stub::device();
  memset(d.memory, 0, kEepromBlockBytes);
  FUZZ_CHECK(inode_read(kFd, kAddress) == 0, "inode read from the stub failed");
  eeprom_stub::reset();
}

void checkDump(const eeprom_stub::Device& d, int status, const Streams& s, bool failed) {
  const uint32_t length = word(d.memory + 4);
  const std::string data(reinterpret_cast<const char*>(d.memory) + kImageDataStart, kImageDataBytes);
  FUZZ_CHECK(d.written_end == 0, "a dump wrote to the device");
  if (failed) {
    FUZZ_CHECK(status == 1, "dump with a failed read returned %d", status);
    FUZZ_CHECK(data.compare(0, s.out().size(), s.out()) == 0, "a failed dump wrote other bytes");
    return;
  }
  if (uint32_t{kImageDataStart} + length < kImageDataStart) {
    FUZZ_CHECK(status == 0 && s.out().empty(), "length %u (wraps): status %d, %zu bytes", length,
               status, s.out().size());
  } else if (length <= kImageDataBytes) {
    FUZZ_CHECK(status == 0 && s.out() == data.substr(0, length),
               "length %u: status %d, %zu bytes written", length, status, s.out().size());
  } else {
    FUZZ_CHECK(status == 1 && s.out().empty() && s.err().find("Error: Stored length") == 0,
               "length %u (too large): status %d, '%s'", length, status, s.err().c_str());
  }
}

void checkPrint(const eeprom_stub::Device& d, int status, const Streams& s, bool header_failed) {
  // A failed read leaves the record as the process started: zero.
  const uint32_t length = header_failed ? 0 : word(d.memory + 4);
  const int32_t when = header_failed ? 0 : static_cast<int32_t>(word(d.memory));
  FUZZ_CHECK(status == (header_failed ? 1 : 0), "print returned %d", status);
  const time_t t = when;
  tm utc{};
  FUZZ_CHECK(gmtime_r(&t, &utc) != nullptr, "gmtime_r(%d)", when);
  char expected[64];
  snprintf(expected, sizeof expected, "LEN=%d,TIME=%04d%02d%02d%02d%02d%02d\n",
           static_cast<int32_t>(length), utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
           utc.tm_hour, utc.tm_min, utc.tm_sec);
  FUZZ_CHECK(s.out() == expected, "printed '%s', expected '%s'", s.out().c_str(), expected);
}

void checkStore(const eeprom_stub::Device& d, const uint8_t* before, int status, const Streams& s,
                const std::string& input, bool failed) {
  // Bytes past what the store wrote keep what they held.
  const size_t data_end = kImageDataStart + (input.size() < kImageDataBytes ? input.size() : kImageDataBytes);
  FUZZ_CHECK(memcmp(d.memory + data_end, before + data_end, kEepromBytes - data_end) == 0,
             "the store changed bytes past its data");
  if (failed) {
    FUZZ_CHECK(status == 1 && !s.err().empty(), "a failed store returned %d", status);
    return;
  }
  if (input.size() > kImageDataBytes) {
    FUZZ_CHECK(status == 1 && s.err().find("Error: Input is larger than the data area") != std::string::npos,
               "%zu bytes stored: status %d, '%s'", input.size(), status, s.err().c_str());
    return;
  }
  FUZZ_CHECK(status == 0, "store of %zu bytes returned %d: '%s'", input.size(), status, s.err().c_str());
  FUZZ_CHECK(memcmp(d.memory + kImageDataStart, input.data(), input.size()) == 0,
             "the data stored differ from the input");
  FUZZ_CHECK(word(d.memory + 4) == input.size(), "inode length %u for %zu bytes", word(d.memory + 4),
             input.size());
  for (unsigned i = 8; i < kEepromBlockBytes; ++i) FUZZ_CHECK(d.memory[i] == 0, "inode byte %u not zero", i);
  FUZZ_CHECK(s.out().empty(), "a store wrote to standard output");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The inode print shows local time; here it is UTC.
  setenv("TZ", "UTC0", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int command = data[0] % 3;
  const int fail = data[1] == 255 ? eeprom_stub::kNever : data[1];
  data += 2;
  size -= 2;

  zeroInodeRecord();
  eeprom_stub::Device& d = eeprom_stub::device();
  // What the device held before: no two nearby bytes alike.
  static const std::vector<uint8_t> kOldContents = [] {
    std::vector<uint8_t> bytes(kEepromBytes);
    for (unsigned i = 0; i < kEepromBytes; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + i / 251);
    return bytes;
  }();
  memcpy(d.memory, kOldContents.data(), kEepromBytes);

  if (command == 2) {
    size_t repeat = 1;
    if (size >= 1) {
      repeat = size_t{1} << (data[0] % 10);
      ++data;
      --size;
    }
    std::string input;
    for (size_t i = 0; i < repeat && input.size() <= kImageDataBytes + kEepromBlockBytes; ++i) {
      input.append(reinterpret_cast<const char*>(data), size);
    }
    uint8_t before[kEepromBytes];
    memcpy(before, d.memory, sizeof before);
    d.fail_transfer = fail;
    Streams s(input);
    const int status = image_store(kFd, kAddress);
    s.finish();
    checkStore(d, before, status, s, input, fail != eeprom_stub::kNever && fail < d.transfers);
    return 0;
  }

  memset(d.memory, 0xFF, kEepromBlockBytes);
  memcpy(d.memory, data, size < kEepromBlockBytes ? size : kEepromBlockBytes);
  if (size > kEepromBlockBytes) {
    const size_t rest = size - kEepromBlockBytes;
    memcpy(d.memory + kImageDataStart, data + kEepromBlockBytes, rest < kImageDataBytes ? rest : kImageDataBytes);
  }
  d.fail_transfer = fail;
  Streams s("");
  const int status = command == 0 ? image_dump(kFd, kAddress) : inode_print(kFd, kAddress);
  s.finish();
  const bool failed = fail != eeprom_stub::kNever && fail < d.transfers;
  if (command == 0) {
    checkDump(d, status, s, failed);
  } else {
    checkPrint(d, status, s, failed && fail == 0);
  }
  return 0;
}
