// The kernel's side of the ioctls on mocked nodes: i2c-dev on the I2C
// adapters, evdev's identification requests on the input devices. These run
// on umockdev's thread, for the test process and its children alike.
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/input.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "testbed/ioctl_handlers.h"
#include "testbed/ioctl_data.h"
#include "testbed/records.h"

namespace testbed {

namespace {

// i2c-dev's limits (drivers/i2c/i2c-dev.c).
constexpr uint32_t kMaxRdwrMessages = 42;  // I2C_RDWR_IOCTL_MAX_MSGS
constexpr uint16_t kMaxMessageBytes = 8192;
constexpr unsigned long kMaxSevenBitAddress = 0x7f;
constexpr int kEvdevVersion = 0x010001;

I2cRequest classify(unsigned long code) {
  switch (code) {
    case I2C_FUNCS:
      return I2cRequest::Funcs;
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
      return I2cRequest::Slave;
    case I2C_RDWR:
      return I2cRequest::Rdwr;
    case I2C_SMBUS:
      return I2cRequest::Smbus;
    default:
      return I2cRequest::Other;
  }
}

// Whether the adapter can send `messages` as asked. I2C_M_NOSTART needs an
// adapter that offers I2C_FUNC_NOSTART: one that does not either refuses
// the transfer or sends a repeated start with the address in its place,
// which an EEPROM takes as a new memory address. The model refuses, as the
// kernel's strict drivers do (EOPNOTSUPP), before anything reaches the bus.
// The protocol-mangling flags (a read without its final NAK, a reversed
// direction bit, a NAK taken for an acknowledge) likewise need an adapter
// that offers I2C_FUNC_PROTOCOL_MANGLING.
int unsupportedFlags(const Adapter& adapter, const std::vector<I2cMessage>& messages) {
  uint16_t refused = 0;
  if ((adapter.functionality & I2C_FUNC_NOSTART) == 0) refused |= I2C_M_NOSTART;
  if ((adapter.functionality & I2C_FUNC_PROTOCOL_MANGLING) == 0) {
    refused |= I2C_M_IGNORE_NAK | I2C_M_REV_DIR_ADDR | I2C_M_NO_RD_ACK;
  }
  for (const I2cMessage& m : messages) {
    if ((m.flags & refused) != 0) return EOPNOTSUPP;
  }
  return 0;
}

// Takes an injected failure of `adapter` if one is due; its errno or 0.
int injectedFailure(Adapter& adapter) {
  if (adapter.failuresLeft == 0 || adapter.completionsBeforeFailure != 0) return 0;
  --adapter.failuresLeft;
  return adapter.failureError;
}

// Counts a completed transfer towards the failures injected after some.
void transferCompleted(Adapter& adapter) {
  if (adapter.completionsBeforeFailure != 0) --adapter.completionsBeforeFailure;
}

// i2c-dev keeps the address selected with I2C_SLAVE in the open file: a
// new open starts without one (0, where no device answers). umockdev has
// one client per open file (the preload shim routes a dup's requests to it,
// and a forked child shares it), which ends when the file's last
// descriptor is closed; the address lives and ends with it. umockdev 0.17
// does not report that end to the handler, and a new client may get the
// old one's memory, so the address is kept on the client itself rather
// than in a table keyed by its address.
GQuark slaveQuark() {
  static const GQuark quark = g_quark_from_static_string("kestrel-i2c-slave");
  return quark;
}

uint16_t selectedAddress(UMockdevIoctlClient* client) {
  return static_cast<uint16_t>(GPOINTER_TO_UINT(g_object_get_qdata(G_OBJECT(client), slaveQuark())));
}

void selectAddress(UMockdevIoctlClient* client, uint16_t address) {
  g_object_set_qdata(G_OBJECT(client), slaveQuark(), GUINT_TO_POINTER(address));
}

void i2cRdwr(Adapter& adapter, UMockdevIoctlClient* client, I2cTransfer& t) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  DataRef request(resolve(arg, 0, sizeof(i2c_rdwr_ioctl_data)));
  if (request.data == nullptr) {
    t.error = EFAULT;
    return;
  }
  i2c_rdwr_ioctl_data rdwr;
  memcpy(&rdwr, request.data->data, sizeof rdwr);
  if (rdwr.nmsgs == 0 || rdwr.nmsgs > kMaxRdwrMessages) {
    t.error = EINVAL;
    return;
  }
  DataRef msgsRef(resolve(request.data, offsetof(i2c_rdwr_ioctl_data, msgs),
                          rdwr.nmsgs * sizeof(i2c_msg)));
  if (msgsRef.data == nullptr) {
    t.error = EFAULT;
    return;
  }
  std::vector<std::unique_ptr<DataRef>> buffers;
  for (uint32_t i = 0; i < rdwr.nmsgs; ++i) {
    i2c_msg m;
    memcpy(&m, msgsRef.data->data + i * sizeof(i2c_msg), sizeof m);
    if (m.len > kMaxMessageBytes) {
      t.error = EINVAL;
      return;
    }
    auto buffer = std::make_unique<DataRef>(
        m.len == 0 ? nullptr
                   : resolve(msgsRef.data, i * sizeof(i2c_msg) + offsetof(i2c_msg, buf), m.len));
    if (m.len != 0 && buffer->data == nullptr) {
      t.error = EFAULT;
      return;
    }
    I2cMessage message{m.addr, m.flags, Bytes(m.len)};
    if ((m.flags & I2C_M_RD) == 0 && m.len != 0) {
      memcpy(message.data.data(), buffer->data->data, m.len);
    }
    t.messages.push_back(std::move(message));
    buffers.push_back(std::move(buffer));
  }
  if ((t.error = unsupportedFlags(adapter, t.messages)) != 0 ||
      (t.error = injectedFailure(adapter)) != 0) {
    for (I2cMessage& m : t.messages) {
      if (m.flags & I2C_M_RD) m.data.clear();
    }
    return;
  }
  t.error = adapter.wires.transfer(t.messages, BusClock::now());
  t.deviceBusy = t.error == ENXIO && adapter.wires.lastRefusedByABusyDevice();
  if (t.error != 0) return;
  transferCompleted(adapter);
  for (size_t i = 0; i < t.messages.size(); ++i) {
    const I2cMessage& m = t.messages[i];
    if ((m.flags & I2C_M_RD) != 0 && !m.data.empty()) {
      memcpy(buffers[i]->data->data, m.data.data(), m.data.size());
    }
  }
  t.result = static_cast<long>(rdwr.nmsgs);
}

void i2cSmbus(Adapter& adapter, UMockdevIoctlClient* client, I2cTransfer& t) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  DataRef request(resolve(arg, 0, sizeof(i2c_smbus_ioctl_data)));
  if (request.data == nullptr) {
    t.error = EFAULT;
    return;
  }
  i2c_smbus_ioctl_data smbus;
  memcpy(&smbus, request.data->data, sizeof smbus);
  t.smbusReadWrite = smbus.read_write;
  t.smbusCommand = smbus.command;
  t.smbusSize = smbus.size;
  t.slave = selectedAddress(client);

  DataRef dataRef;
  i2c_smbus_data data{};
  if (smbus.data != nullptr) {
    dataRef.data = resolve(request.data, offsetof(i2c_smbus_ioctl_data, data), sizeof data);
    if (dataRef.data == nullptr) {
      t.error = EFAULT;
      return;
    }
    memcpy(&data, dataRef.data->data, sizeof data);
  }
  if ((t.error = injectedFailure(adapter)) != 0) return;
  t.error = adapter.wires.smbus(t.slave, smbus.read_write, smbus.command, smbus.size,
                                smbus.data != nullptr ? &data : nullptr, t.messages,
                                BusClock::now());
  t.deviceBusy = t.error == ENXIO && adapter.wires.lastRefusedByABusyDevice();
  if (t.error != 0) return;
  transferCompleted(adapter);
  // i2c-dev copies the data back after a read, and after a process call
  // whichever direction it names.
  const bool answered = smbus.read_write == I2C_SMBUS_READ || smbus.size == I2C_SMBUS_PROC_CALL;
  if (answered && dataRef.data != nullptr) {
    memcpy(dataRef.data->data, &data, sizeof data);
  }
  t.result = 0;
}

void i2cSlave(Adapter& adapter, UMockdevIoctlClient* client, unsigned long code, I2cTransfer& t) {
  t.argument = scalarArgument(client);
  // i2c-dev takes 7-bit addresses 0x01..0x7f unless the descriptor asked
  // for 10-bit ones, which no program on this board does.
  if (t.argument == 0 || t.argument > kMaxSevenBitAddress) {
    t.error = EINVAL;
    return;
  }
  if (code == I2C_SLAVE && adapter.selectError != 0) {
    t.error = adapter.selectError;
    return;
  }
  // Selecting an address where no device answers succeeds: i2c-dev does
  // not talk to the bus here.
  selectAddress(client, static_cast<uint16_t>(t.argument));
  t.result = 0;
}

// Counts `t` on its bus and keeps it while the record has room (its
// limits: Board::recordI2cTransfers). Called with the state's mutex held.
void record(Board::State& state, const I2cTransfer& t) {
  I2cTally& tally = state.tallies[t.bus];
  ++tally.requests;
  if (t.deviceBusy) {
    ++tally.polls;
  } else if (t.error != 0) {
    ++tally.failed;
  }
  size_t bytes = 0;
  for (const I2cMessage& m : t.messages) bytes += m.data.size();
  const size_t recorded = tally.requests - 1 - tally.unrecorded;
  if (recorded >= state.transferLimit || state.transferBytes + bytes > state.transferByteLimit) {
    ++tally.unrecorded;
    return;
  }
  state.transferBytes += bytes;
  state.transfers.push_back(t);
}

gboolean onI2cIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer userData) {
  auto* ctx = static_cast<HandlerContext*>(userData);
  Board::State& state = *ctx->state;
  const unsigned long code = umockdev_ioctl_client_get_request(client);
  I2cTransfer t;
  t.bus = ctx->bus;
  t.code = code;
  t.request = classify(code);
  t.result = -1;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    Adapter& adapter = *state.adapters.at(ctx->bus);
    switch (t.request) {
      case I2cRequest::Funcs: {
        DataRef out(resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(unsigned long)));
        if (out.data == nullptr) {
          t.error = EFAULT;
        } else {
          const unsigned long funcs = adapter.functionality;
          memcpy(out.data->data, &funcs, sizeof funcs);
          t.result = 0;
        }
        break;
      }
      case I2cRequest::Slave:
        i2cSlave(adapter, client, code, t);
        break;
      case I2cRequest::Rdwr:
        i2cRdwr(adapter, client, t);
        break;
      case I2cRequest::Smbus:
        i2cSmbus(adapter, client, t);
        break;
      case I2cRequest::Other:
        // I2C_RETRIES, I2C_TIMEOUT, I2C_TENBIT and I2C_PEC only set
        // options that no model uses; everything else is not i2c-dev's.
        if (code == I2C_RETRIES || code == I2C_TIMEOUT || code == I2C_TENBIT ||
            code == I2C_PEC) {
          t.argument = scalarArgument(client);
          t.result = 0;
        } else {
          t.error = ENOTTY;
        }
        break;
    }
    if (t.error != 0) t.result = -1;
    record(state, t);
  }
  umockdev_ioctl_client_complete(client, t.result, t.error);
  return TRUE;
}

// A queue of its own for the open file of `client` (see records.h); its
// number, or -1 with *error set. One queue per open file: asked again, the
// request fails with EBUSY. The queues of files closed since the last
// events go first, so that a program opening and closing the device while
// nothing happens does not pile them up.
long openEvdevQueue(HandlerContext& ctx, UMockdevIoctlClient* client, int* error) {
  gchar* root = umockdev_testbed_get_root_dir(ctx.state->bench);
  std::string dir = std::string(root) + records::kEvdevQueues;
  g_free(root);
  std::lock_guard<std::mutex> lock(ctx.state->mutex);
  forgetClosedClients(ctx.input->clients);
  if (hasQueue(ctx.input->clients, client)) {
    *error = EBUSY;
    return -1;
  }
  const int number = ctx.input->queuesMade++;
  auto queue = EvdevClient::create(dir + "/" + std::to_string(number), client);
  if (queue == nullptr) {
    *error = errno;
    return -1;
  }
  ctx.input->clients.push_back(std::move(queue));
  return number;
}

gboolean onInputIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer userData) {
  auto* ctx = static_cast<HandlerContext*>(userData);
  const unsigned long code = umockdev_ioctl_client_get_request(client);
  std::string name;
  bool gone = false;
  {
    std::lock_guard<std::mutex> lock(ctx->state->mutex);
    name = ctx->input->name;
    gone = ctx->input->gone;
  }
  long result = -1;
  int error = 0;
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  if (gone) {
    error = ENODEV;
  } else if (_IOC_TYPE(code) == 'E' && _IOC_NR(code) == _IOC_NR(EVIOCGNAME(0)) &&
             _IOC_DIR(code) == _IOC_READ) {
    // evdev's str_to_user: the name and its NUL, cut to the buffer's size
    // (then without a NUL); the result is the number of bytes copied.
    const size_t size = _IOC_SIZE(code);
    size_t len = name.size() + 1;
    if (len > size) len = size;
    DataRef out(len == 0 ? nullptr : resolve(arg, 0, len));
    if (len != 0 && out.data == nullptr) {
      error = EFAULT;
    } else {
      if (len != 0) memcpy(out.data->data, name.c_str(), len);
      result = static_cast<long>(len);
    }
  } else if (code == EVIOCGVERSION) {
    DataRef out(resolve(arg, 0, sizeof(int)));
    if (out.data == nullptr) {
      error = EFAULT;
    } else {
      memcpy(out.data->data, &kEvdevVersion, sizeof kEvdevVersion);
      result = 0;
    }
  } else if (code == EVIOCGID) {
    DataRef out(resolve(arg, 0, sizeof(input_id)));
    if (out.data == nullptr) {
      error = EFAULT;
    } else {
      const input_id id{BUS_HOST, 0, 0, 0};
      memcpy(out.data->data, &id, sizeof id);
      result = 0;
    }
  } else if (code == records::kEvdevQueueRequest) {
    result = openEvdevQueue(*ctx, client, &error);
  } else {
    std::lock_guard<std::mutex> lock(ctx->state->mutex);
    result = answerEvdevRequest(ctx->input->evdev, client, code, &error);
  }
  umockdev_ioctl_client_complete(client, result, error);
  return TRUE;
}

bool attach(Board::State& state, const std::string& devnode, GCallback onIoctl,
            HandlerContext* ctx) {
  UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
  g_signal_connect(handler, "handle-ioctl", onIoctl, ctx);
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(state.bench, devnode.c_str(), handler, &error)) {
    fprintf(stderr, "testbed: cannot attach the ioctl model to %s: %s\n", devnode.c_str(),
            error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    g_object_unref(handler);
    return false;
  }
  state.handlers.push_back(handler);
  return true;
}

}  // namespace

bool attachI2cHandler(Board::State& state, HandlerContext* ctx, const std::string& devnode) {
  return attach(state, devnode, G_CALLBACK(onI2cIoctl), ctx);
}

bool attachInputHandler(Board::State& state, HandlerContext* ctx, const std::string& devnode) {
  return attach(state, devnode, G_CALLBACK(onInputIoctl), ctx);
}

}  // namespace testbed
