// The stored image: a 64-byte inode at address 0 and the data behind it.
//
// Layout in the EEPROM (multi-byte fields little-endian):
//   0..3    time    when the last store finished, seconds since 1970 UTC, signed 32-bit
//   4..7    length  number of data bytes stored, unsigned 32-bit
//   8..63   zero
//   64..    data, `length` bytes
// Each command takes the descriptor and device address from eeprom_open and
// moves whole blocks through eeprom_read_block and eeprom_write_block only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tools/nvstash/eeprom.h"

// Where the data begin: right behind the inode.
constexpr unsigned kImageDataStart = kEepromBlockBytes;
// The most data bytes an image holds: the device less the inode.
constexpr unsigned kImageDataBytes = kEepromBytes - kImageDataStart;

// The inode as it lies in the EEPROM's first block.
struct eeprom_inode {
  int32_t time;
  uint32_t length;
  uint8_t zero[56];
};
static_assert(sizeof(eeprom_inode) == kEepromBlockBytes, "the inode fills one block");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the inode's words are stored in the processor's byte order");

// What a dump of an image with a given stored length does.
struct image_extent {
  // False when the length runs past the end of the device: nothing is read.
  bool fits;
  // Data bytes to read and write (0 when `fits` is false).
  uint32_t bytes;
};

// Decides the dump of an image whose inode says `length`. Lengths up to
// kImageDataBytes are dumped whole. From 2^32 - 64 up the end address
// 64 + length wraps below the data start, so nothing is dumped: that is how
// an unwritten device (all bytes 0xFF) reads. Lengths in between do not fit.
image_extent image_dump_extent(uint32_t length);

// Reads the inode from address 0 into the run's inode record (zero until the
// first successful read). Returns 0, or 1 after the read message of
// eeprom_read_block; the record is then unchanged.
int inode_read(int fd, long device_address);

// Sets the inode record's time to now and its length to `length` and writes
// the whole record at address 0. Returns 0, or 1 after the transfer message.
int inode_write(int fd, long device_address, uint32_t length);

// Writes zeros over the blocks at 0, 64, 128, ... below `count` bytes.
// Returns 0, or 1 after "Block write failed" at the first failed block; the
// blocks before it are zero then.
int image_erase(int fd, long device_address, unsigned int count);

// Stores standard input as the image. The whole input is read first (at
// most one byte more than kImageDataBytes); then the inode is written with
// length 0, the data blocks from address 64 up, and the inode again with the
// byte count and the time the data were finished. A store that fails or is
// cut short after it began writing leaves an image that reads as empty.
// Returns 0 on success. Returns 1 with nothing written after "Error: Could
// not read standard input: ..." or "Error: Input is larger than the data
// area ..."; after "Inode write failed" when the first inode write failed
// (the old image stays whole); after "Block write failed" or "Inode write
// failed" for a later write (the image reads as empty).
int image_store(int fd, long device_address);

// Writes the stored data to standard output, block by block. Returns 0 once
// they are all written. Returns 1 after the inode's read message (nothing
// written), after "Error: Stored length ... is larger than the data area"
// (nothing read or written), after "Block read failed" (what was written
// stays written) or after "Error: Could not write standard output: ...".
int image_dump(int fd, long device_address);

// Prints "LEN=<length>,TIME=<YYYYmmddHHMMSS>" for the inode to standard
// output, the length signed and the time in the local time zone. When the
// inode cannot be read the line is printed from the zero record.
// Returns 0, or 1 when the inode read failed.
int inode_print(int fd, long device_address);
