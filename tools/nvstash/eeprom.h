// Access to a 24C256-class I2C EEPROM through a Linux i2c-dev adapter node.
//
// The EEPROM is addressed with two bytes, most significant first, and holds
// 32 KiB in 64-byte write pages. Every operation here is one transfer of at
// most one page (I2C_RDWR), and keeps no state between calls. Messages go to
// standard error; the caller decides what a failure means for the run.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Bytes the memory address space spans; larger addresses wrap around.
constexpr unsigned kEepromBytes = 32768;
// One write page of the device, and the size of every block moved here.
constexpr unsigned kEepromBlockBytes = 64;
// The longest a refused transfer is retried: a 24C256's write cycle lasts at
// most 5 ms by its data sheet, and it answers nothing during the cycle.
constexpr unsigned kEepromAckPollLimitMs = 25;

// Opens the adapter node `path` for reading and writing, checks that it
// answers I2C_FUNCS and selects `device_address` with I2C_SLAVE.
// Returns the open descriptor (the caller owns it and closes it), or 0 after
// printing "Error: Could not open file ...", "Error: Could not get the adapter
// functionality matrix: ..." or "Error: Cannot communicate with slave: ...";
// no descriptor is left open then.
int eeprom_open(const char* path, long device_address);

// Writes the 2-byte form of `memory_address` to `out`: out[0] = bits 8..14,
// out[1] = bits 0..7. Addresses wrap modulo 32,768 (bit 15 up is dropped).
void eeprom_split_address(unsigned int memory_address, uint8_t out[2]);

// Reads the 64 bytes from `memory_address` on into `buffer` with a random
// read (address written, repeated start, 64 bytes read). A transfer that the
// device refuses while it finishes a write cycle is retried for up to
// kEepromAckPollLimitMs.
// Returns 0 with the bytes in `buffer`, or 1 after printing "Error: Read
// error:-1"; `buffer` is then as it was.
int eeprom_read_block(int fd, long device_address, unsigned int memory_address,
                      uint8_t buffer[kEepromBlockBytes]);

// Writes `length` bytes of `data` at `memory_address` in one transfer of one
// message: the address bytes followed by the data. A length of 0 sends the
// address alone. The block must not cross a 64-byte page: the device would
// wrap it inside the page. A refused transfer is retried as for a read.
// Returns 0 on success; 1 after printing "Error: Block too large:" when
// `length` exceeds 64 (nothing is sent), or "Error: Transaction failed: ..."
// when the transfer fails.
int eeprom_write_block(int fd, long device_address, unsigned int memory_address,
                       const uint8_t* data, size_t length);
