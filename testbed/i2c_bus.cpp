/*
 * Plays I2C transfers against device models held by address, calling their start, byte and stop
 * methods in bus order. An SMBus request is first checked and rewritten as plain messages, then
 * run by the same routine, and the bytes of its final read message are unpacked into the caller's
 * data. Both paths share one flag, which tells a busy device from an absent one after a refused
 * address.
 */
#include "testbed/i2c_bus.h"

#include <algorithm>
#include <cerrno>

namespace testbed {

void I2cBus::attach(uint16_t address, std::unique_ptr<I2cDevice> device) {
  devices_[address] = std::move(device);
}

I2cDevice* I2cBus::device(uint16_t address) const {
  auto it = devices_.find(address);
  return it == devices_.end() ? nullptr : it->second.get();
}

int I2cBus::transfer(std::vector<I2cMessage>& messages, BusClock::time_point now) {
  I2cDevice* current = nullptr;
  int error = 0;
  refusedBusy_ = false;
  for (size_t i = 0; i < messages.size() && error == 0; ++i) {
    I2cMessage& m = messages[i];
    const bool read = (m.flags & I2C_M_RD) != 0;
    // The first message has no predecessor to continue, so it gets a start even with
    // I2C_M_NOSTART. Later messages with that flag stay with the current device, and their own
    // address is not looked up.
    const bool restart = i == 0 || (m.flags & I2C_M_NOSTART) == 0;
    if (restart) {
      current = device(m.addr);
      if (current == nullptr || !current->start(read, now)) {
        refusedBusy_ = current != nullptr;
        error = ENXIO;
        break;
      }
    }
    if (read) {
      // On entry the size of a read's data is the number of bytes wanted, so it is saved before
      // the buffer is emptied.
      const size_t want = m.data.size();
      m.data.clear();
      for (size_t k = 0; k < want; ++k) m.data.push_back(current->readByte());
    } else {
      for (uint8_t byte : m.data) {
        if (!current->writeByte(byte)) {
          error = EIO;
          break;
        }
      }
    }
  }
  if (current != nullptr) current->stop(now);
  return error;
}

int I2cBus::smbus(uint16_t address, uint8_t readWrite, uint8_t command, uint32_t size,
                  i2c_smbus_data* data, std::vector<I2cMessage>& sent,
                  BusClock::time_point now) {
  if (readWrite != I2C_SMBUS_READ && readWrite != I2C_SMBUS_WRITE) return EINVAL;
  const bool read = readWrite == I2C_SMBUS_READ;
  const uint16_t rd = I2C_M_RD;
  std::vector<I2cMessage> msgs;
  switch (size) {
    case I2C_SMBUS_QUICK:
      msgs.push_back({address, static_cast<uint16_t>(read ? rd : 0), {}});
      break;
    case I2C_SMBUS_BYTE:
      if (read) {
        if (data == nullptr) return EINVAL;
        msgs.push_back({address, rd, Bytes(1)});
      } else {
        // The byte sent is the command itself, so null data is accepted here.
        msgs.push_back({address, 0, {command}});
      }
      break;
    case I2C_SMBUS_BYTE_DATA:
      if (data == nullptr) return EINVAL;
      if (read) {
        msgs.push_back({address, 0, {command}});
        msgs.push_back({address, rd, Bytes(1)});
      } else {
        msgs.push_back({address, 0, {command, data->byte}});
      }
      break;
    case I2C_SMBUS_WORD_DATA:
      if (data == nullptr) return EINVAL;
      if (read) {
        msgs.push_back({address, 0, {command}});
        msgs.push_back({address, rd, Bytes(2)});
      } else {
        // Words travel low byte first: 0x1234 goes out as the command, 0x34, 0x12.
        msgs.push_back({address, 0,
                        {command, static_cast<uint8_t>(data->word & 0xff),
                         static_cast<uint8_t>(data->word >> 8)}});
      }
      break;
    case I2C_SMBUS_PROC_CALL:
      if (data == nullptr) return EINVAL;
      msgs.push_back({address, 0,
                      {command, static_cast<uint8_t>(data->word & 0xff),
                       static_cast<uint8_t>(data->word >> 8)}});
      msgs.push_back({address, rd, Bytes(2)});
      break;
    case I2C_SMBUS_BLOCK_DATA:
      if (data == nullptr) return EINVAL;
      // A block read takes its length from the device's first byte
      // (I2C_M_RECV_LEN), which the emulation asks of the adapter and these
      // adapters do not offer (I2C_FUNC_SMBUS_READ_BLOCK_DATA).
      if (read) return EOPNOTSUPP;
      if (data->block[0] > I2C_SMBUS_BLOCK_MAX) return EINVAL;
      msgs.push_back({address, 0, {command}});
      // The count goes on the wire too: with block[0] = 3 the message is the command, 3 and three
      // data bytes.
      msgs.back().data.insert(msgs.back().data.end(), data->block, data->block + data->block[0] + 1);
      break;
    case I2C_SMBUS_I2C_BLOCK_BROKEN:
    case I2C_SMBUS_I2C_BLOCK_DATA:
      if (data == nullptr) return EINVAL;
      // i2c-dev turns the old form into the new one, a read of 32 bytes.
      if (size == I2C_SMBUS_I2C_BLOCK_BROKEN && read) data->block[0] = I2C_SMBUS_BLOCK_MAX;
      if (data->block[0] > I2C_SMBUS_BLOCK_MAX) return EINVAL;
      msgs.push_back({address, 0, {command}});
      if (read) {
        msgs.push_back({address, rd, Bytes(data->block[0])});
      } else {
        // Here the count stays off the wire: with block[0] = 3 the message is the command and
        // three data bytes.
        msgs.back().data.insert(msgs.back().data.end(), data->block + 1,
                                data->block + 1 + data->block[0]);
      }
      break;
    case I2C_SMBUS_BLOCK_PROC_CALL:
      // Needs I2C_M_RECV_LEN as a block read does.
      return EOPNOTSUPP;
    default:
      return EINVAL;
  }
  const int error = transfer(msgs, now);
  // Appended after the run, and on failure too, so that the caller gets the bytes read and sees
  // what was tried.
  sent.insert(sent.end(), msgs.begin(), msgs.end());
  // A process call has an answer even when the request names a write. A quick read gets past here
  // as well but matches no branch below, so its possibly null data is not touched.
  if (error != 0 || (!read && size != I2C_SMBUS_PROC_CALL)) return error;
  const Bytes& got = msgs.back().data;
  if (size == I2C_SMBUS_BYTE || size == I2C_SMBUS_BYTE_DATA) {
    data->byte = got[0];
  } else if (size == I2C_SMBUS_WORD_DATA || size == I2C_SMBUS_PROC_CALL) {
    data->word = static_cast<uint16_t>(got[0] | (got[1] << 8));
  } else if (size == I2C_SMBUS_I2C_BLOCK_DATA || size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
    std::copy(got.begin(), got.end(), data->block + 1);
  }
  return 0;
}

}  // namespace testbed
