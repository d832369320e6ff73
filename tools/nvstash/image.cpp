#include "tools/nvstash/image.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

namespace {

// The run's copy of the inode. Zero until a read succeeds, so a command whose
// inode read failed sees length 0 and time 0. The tool has one thread.
eeprom_inode g_inode{};

// "%Y%m%d%H%M%S": 14 digits for every year a signed 32-bit time can name,
// and the terminator.
constexpr size_t kTimeTextBytes = 15;

}  // namespace

image_extent image_dump_extent(uint32_t length) {
  // The end address is an unsigned 32-bit sum on purpose: lengths close to
  // 2^32 wrap it below the data start and so ask for nothing.
  const uint32_t end = kImageDataStart + length;
  if (end < kImageDataStart) return {true, 0};
  if (length > kImageDataBytes) return {false, 0};
  return {true, length};
}

int inode_read(int fd, long device_address) {
  uint8_t block[kEepromBlockBytes];
  if (eeprom_read_block(fd, device_address, 0, block) != 0) return 1;
  memcpy(&g_inode, block, sizeof g_inode);
  return 0;
}

int inode_write(int fd, long device_address, uint32_t length) {
  // Seconds since 1970 as a signed 32-bit count: the inode's format.
  g_inode.time = static_cast<int32_t>(time(nullptr));
  g_inode.length = length;
  uint8_t block[kEepromBlockBytes];
  memcpy(block, &g_inode, sizeof block);
  return eeprom_write_block(fd, device_address, 0, block, sizeof block);
}

int image_erase(int fd, long device_address, unsigned int count) {
  const uint8_t zeros[kEepromBlockBytes]{};
  // 64-bit so that a count near the top of the unsigned range cannot wrap
  // the address and never end.
  for (uint64_t address = 0; address < count; address += kEepromBlockBytes) {
    if (eeprom_write_block(fd, device_address, static_cast<unsigned>(address), zeros,
                           sizeof zeros) != 0) {
      fprintf(stderr, "Block write failed\n");
      return 1;
    }
  }
  return 0;
}

int image_store(int fd, long device_address) {
  // The whole input first: nothing is written unless all of it fits. One
  // byte more than the data area is enough to tell that it does not.
  static uint8_t input[kImageDataBytes + 1];
  const size_t size = fread(input, 1, sizeof input, stdin);
  if (ferror(stdin)) {
    // A short store must not be recorded as the whole input.
    fprintf(stderr, "Error: Could not read standard input: %s\n", strerror(errno));
    return 1;
  }
  if (size > kImageDataBytes) {
    fprintf(stderr, "Error: Input is larger than the data area (%u bytes)\n", kImageDataBytes);
    return 1;
  }
  // The inode says "empty" while the data change, so that a store that
  // fails or is cut short leaves an empty image, never the old length over
  // partly new data.
  if (inode_write(fd, device_address, 0) != 0) {
    fprintf(stderr, "Inode write failed\n");
    return 1;
  }
  // Whole blocks from 64 up, then the last, partial one; with no bytes left
  // it is a transfer of the address alone. Once the data area is full there
  // is none: its address would wrap to 0.
  size_t done = 0;
  for (;;) {
    const unsigned address = kImageDataStart + static_cast<unsigned>(done);
    if (address >= kEepromBytes) break;
    const size_t left = size - done;
    const size_t count = left < kEepromBlockBytes ? left : kEepromBlockBytes;
    if (eeprom_write_block(fd, device_address, address, input + done, count) != 0) {
      fprintf(stderr, "Block write failed\n");
      return 1;
    }
    done += count;
    if (count < kEepromBlockBytes) break;
  }
  if (inode_write(fd, device_address, static_cast<uint32_t>(size)) != 0) {
    fprintf(stderr, "Inode write failed\n");
    return 1;
  }
  return 0;
}

int image_dump(int fd, long device_address) {
  // Without the inode there is no length to go by: an empty dump would look
  // like an empty image.
  if (inode_read(fd, device_address) != 0) return 1;
  const image_extent extent = image_dump_extent(g_inode.length);
  if (!extent.fits) {
    fprintf(stderr, "Error: Stored length %u is larger than the data area (%u bytes)\n",
            static_cast<unsigned>(g_inode.length), kImageDataBytes);
    return 1;
  }
  uint8_t block[kEepromBlockBytes];
  for (uint32_t done = 0; done < extent.bytes; done += kEepromBlockBytes) {
    if (eeprom_read_block(fd, device_address, kImageDataStart + done, block) != 0) {
      fprintf(stderr, "Block read failed\n");
      return 1;
    }
    const uint32_t left = extent.bytes - done;
    const uint32_t count = left < kEepromBlockBytes ? left : kEepromBlockBytes;
    for (uint32_t i = 0; i < count; ++i) putc(block[i], stdout);
    if (ferror(stdout)) break;
  }
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "Error: Could not write standard output: %s\n", strerror(errno));
    return 1;
  }
  return 0;
}

int inode_print(int fd, long device_address) {
  // A failed read has printed its message; the line still shows what the
  // record holds.
  const int status = inode_read(fd, device_address);
  tzset();
  const time_t when = g_inode.time;
  char text[kTimeTextBytes] = "";
  tm local{};
  if (localtime_r(&when, &local) != nullptr) {
    strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
  }
  printf("LEN=%d,TIME=%s\n", static_cast<int>(static_cast<int32_t>(g_inode.length)), text);
  return status;
}
