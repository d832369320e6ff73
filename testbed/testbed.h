// The simulated kestrelm board: a device bench for tests and for kestrel-sim.
//
// A `testbed::Board` builds, in a private directory, the devices that the
// board's modules and tools talk to, and removes them again in its
// destructor. Programs see them at their real paths (/dev, /sys, /proc,
// /system) because every process on the bench runs under two preload
// libraries: umockdev's, which diverts /dev, /sys and /proc into the bench
// and forwards ioctls on mocked nodes to this process, and ours, which
// diverts /system and answers the init_module and delete_module system
// calls. Device tests get both through kestrel_gtest(... DEVICE); kestrel-sim
// sets them up itself.
//
// A test states the board it needs with chained setters:
//
//   testbed::Board board;
//   board.cmdline("console=ttyS0 backlight_pwm=yes").kernelModuleFiles();
//   ... load the lights module, open the backlight ...
//   EXPECT_EQ(board.readFile("/sys/devices/platform/pwm-ctrl/freq0"), "1000\n");
//
// Threads: build the board and run programs from one thread. The ioctl
// models (EVIOCGNAME, i2c-dev) run on umockdev's own thread; every accessor
// that reads model state (transfers, EEPROM contents, registers) takes the
// board's lock and may be called from any thread.
//
// Only one Board may exist per process at a time (umockdev keeps its bench
// directory in the process environment).
#pragma once

#include <linux/i2c.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testbed/devices.h"
#include "testbed/observations.h"
#include "testbed/process.h"

namespace testbed {

// How an I2C adapter's node is named.
enum class I2cNode {
  Dash,       // /dev/i2c-N
  Directory,  // /dev/i2c/N
};

// ---------------------------------------------------------------------------
// The board
// ---------------------------------------------------------------------------

class Board {
 public:
  static constexpr int kDefaultEventNumber = 3;
  static constexpr uint16_t kEepromAddress = 0x50;
  static constexpr uint16_t kOrientationAddress = 0x1d;
  static constexpr Millis kDefaultWriteCycle{5};
  // What an adapter answers to I2C_FUNCS unless told otherwise: plain I2C
  // with SMBus emulation, as most SoC adapters; no I2C_FUNC_NOSTART.
  static constexpr unsigned long kDefaultI2cFunctionality = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;

  // An empty board: no devices, /proc/cmdline a lone newline, nothing
  // under /system.
  // Aborts with a message on standard error when the process does not run
  // under the umockdev preload and our shim (a missing precondition is a
  // failure, never a silent skip).
  Board();
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // The whole kestrelm board with default settings: GPS terminal at
  // /dev/ttyGPS, "KESTRELSensor" at /dev/input/event3, the kernel module
  // files, the EEPROM at 0x50 on bus 1 (/dev/i2c-1), the orientation
  // accelerometer (identity 0x3a) at 0x1d on bus 2 (/dev/i2c-2), and
  // /proc/bus/i2c listing both adapters. The command line stays as set.
  Board& kestrelm();

  // --- kernel command line and /proc -------------------------------------
  // /proc/cmdline reads `text` followed by a newline, as the kernel's does.
  Board& cmdline(const std::string& text);
  // Any file under /proc, `relPath` relative to /proc ("bus/i2c"), with
  // exactly `content`. Files not set fall through to the real /proc.
  Board& procFile(const std::string& relPath, const std::string& content);
  // /proc/bus/i2c with exactly `text`.
  Board& i2cBusList(const std::string& text);

  // --- plain entries under /dev ------------------------------------------
  // A regular file, a symbolic link (may dangle) or a directory under /dev.
  Board& devFile(const std::string& path, const std::string& content);
  Board& devSymlink(const std::string& path, const std::string& target);
  Board& devDirectory(const std::string& path);

  // --- GPS receiver ----------------------------------------------------------
  // A serial terminal node at `path` (default "/dev/ttyGPS"). Several may
  // exist (e.g. "/dev/ttyACM0" for the property fallback).
  Board& gpsReceiver(const std::string& path = "/dev/ttyGPS");
  // The board end of terminal `path`. Aborts when there is no such node.
  Terminal& terminal(const std::string& path = "/dev/ttyGPS");

  // --- input devices -----------------------------------------------------------
  // The accelerometer input device "KESTRELSensor" at /dev/input/event<n>,
  // with "enable" reading "0" and "poll_delay" reading "0", registered by
  // the board's driver: /sys/devices/platform/accel/input/input<n>.
  Board& accelerometerInput(int eventNumber = kDefaultEventNumber);
  // Any input device answering EVIOCGNAME with `name` (for discovery tests:
  // other names, the same name twice, an empty or a long name), a virtual
  // device: /sys/devices/virtual/input/input<n>. Its sysfs directory has
  // "enable" and "poll_delay" as well.
  Board& inputDevice(const std::string& name, int eventNumber);
  // An entry /dev/input/event<n> that cannot be opened (ENOENT).
  Board& unopenableInput(int eventNumber);
  // The device at /dev/input/event<n>. Aborts when there is none.
  InputDevice& input(int eventNumber = kDefaultEventNumber);

  // --- kernel modules and the PWM controller --------------------------------------
  // The kernel knows a module by the name its build gives it: the file's
  // name without ".ko", every '-' turned into '_' ("pwm-tessel.ko" is
  // "pwm_tessel"). init_module takes the name from the image and
  // delete_module compares it exactly, so "pwm-tessel" is not loaded
  // (ENOENT) while "pwm_tessel" is. Every name below is such a name.
  static std::string kernelModuleName(const std::string& fileName);
  // The kestrelm board's module files, in /system/lib/modules:
  // "pwm-tessel.ko" and "pwm-ctrl.ko".
  static const std::vector<std::string>& kernelModuleFileNames();
  // /system/lib/modules/pwm-tessel.ko and pwm-ctrl.ko, images of the
  // modules "pwm_tessel" and "pwm_ctrl".
  Board& kernelModuleFiles();
  // A file /system/lib/modules/<fileName> with exactly `content` (an image
  // that holds no "name=" entry is refused by init_module with ENOEXEC).
  Board& moduleFile(const std::string& fileName, const std::string& content);
  // Image text of the module `name` (the name as the kernel will know it,
  // written verbatim), as kernelModuleFiles writes.
  static std::string moduleImage(const std::string& name);
  // init_module of the module `name` fails with `error` (e.g. EPERM).
  Board& refuseModuleLoad(const std::string& name, int error);
  // delete_module of `name` fails with `error` (e.g. EBUSY).
  Board& refuseModuleUnload(const std::string& name, int error);
  // `name` counts as loaded already (its load is not recorded); for
  // "pwm_ctrl" the PWM attributes exist at once.
  Board& moduleLoaded(const std::string& name);
  // Every init_module / delete_module call so far, in order, from any
  // process on the board.
  std::vector<KernelModuleCall> kernelModuleCalls() const;
  // Whether module `name` is loaded now.
  bool isModuleLoaded(const std::string& name) const;
  // While "pwm_ctrl" is loaded, /sys/devices/platform/pwm-ctrl holds
  // freq0, enable0 and duty0 (each reading "0\n" at load); unloading it
  // removes them. Read them with readFile, their writes with attributeWrites.

  // --- I2C -------------------------------------------------------------------------
  // An I2C adapter node for bus `bus`, answering I2C_FUNCS, I2C_SLAVE,
  // I2C_RDWR and I2C_SMBUS as i2c-dev does. Devices are added with eeprom()
  // and orientationAccelerometer(); an address without a device does not
  // acknowledge (the transfer fails with ENXIO).
  Board& i2cAdapter(int bus, I2cNode node = I2cNode::Dash);
  // The functionality mask adapter `bus` answers to I2C_FUNCS (the adapter
  // is added if missing; kDefaultI2cFunctionality until this is called).
  // As in the kernel, an I2C_RDWR with a message flag the adapter does not
  // offer (I2C_M_NOSTART without I2C_FUNC_NOSTART) is refused with
  // EOPNOTSUPP before anything goes on the bus.
  Board& i2cFunctionality(int bus, unsigned long functions);
  // A 24C256 EEPROM at `address` on `bus` (the adapter is added if
  // missing), erased (all 0xff), with a write cycle of kDefaultWriteCycle.
  Board& eeprom(int bus, uint16_t address = kEepromAddress);
  // Write-cycle time of every EEPROM (now and later ones); 0 turns it off.
  Board& eepromWriteCycle(std::chrono::microseconds cycle);
  // Replaces the EEPROM's contents from offset 0 (shorter data leaves the
  // rest as it was; longer is cut at 32 KiB).
  Board& fillEeprom(int bus, const Bytes& contents, uint16_t address = kEepromAddress);
  // The EEPROM's whole 32 KiB; empty when there is no EEPROM there.
  Bytes eepromContents(int bus, uint16_t address = kEepromAddress) const;
  // The orientation accelerometer at `address` (the adapter is added if
  // missing) with identity register 0x0f = `identity` (0x3a: 16-bit axes
  // in register pairs 0x28..0x2d; 0x3b: 8-bit axes in 0x29, 0x2b, 0x2d;
  // any other value models a different chip), lying flat (x 0, y 0, z 1 g).
  Board& orientationAccelerometer(int bus, uint8_t identity = 0x3a,
                                  uint16_t address = kOrientationAddress);
  // Sets the axis readings (raw counts; for identity 0x3b only the low byte
  // of each reaches its register).
  Board& tilt(int bus, int16_t x, int16_t y, int16_t z, uint16_t address = kOrientationAddress);
  // A register of the accelerometer as it is now (what the program wrote,
  // or the identity and axes). -1 when there is no accelerometer there.
  int accelerometerRegister(int bus, uint8_t reg, uint16_t address = kOrientationAddress) const;
  // A device node at `path` that answers no I2C request (ENOTTY), as a node
  // that is not an adapter does.
  Board& notAnAdapter(const std::string& path);
  // Injected faults on `bus`: the next `count` I2C_RDWR / I2C_SMBUS
  // transfers find no acknowledge and fail with `error` (ENXIO by default).
  Board& failTransfers(int bus, unsigned count, int error = ENXIO);
  // The same later in a run: the `count` transfers that follow the next
  // `after` transfers to complete fail with `error` (transfers refused on
  // the way, such as a busy EEPROM's, are not counted). E.g. after = 2
  // lets two transfers through and fails the third.
  Board& failTransfersAfter(int bus, unsigned after, unsigned count, int error = ENXIO);
  // I2C_SLAVE on `bus` fails with `error` (EBUSY, as for an address a
  // kernel driver holds) from now on; 0 lifts the refusal.
  Board& refuseSelect(int bus, int error = EBUSY);
  // Every ioctl on the adapters, in order; only those of `bus` when bus >= 0.
  // The record keeps the first ones, up to `count` transfers per bus and
  // `bytes` of their messages in all (by default 100,000 and 16 MiB: tests
  // look at a few hundred, and a long run stays bounded), and counts the
  // rest in the tallies only.
  std::vector<I2cTransfer> i2cTransfers(int bus = -1) const;
  Board& recordI2cTransfers(size_t count, size_t bytes);
  // What each adapter received in all, by bus, past the record's limit too.
  std::map<int, I2cTally> i2cTallies() const;
  void clearI2cTransfers();

  // --- sysfs attributes and files ---------------------------------------------
  // Every write to a writable /sys file so far (see AttributeWrite).
  std::vector<AttributeWrite> attributeWrites() const;
  // The contents of `boardPath` as programs on the board see it ("/sys/...",
  // "/dev/...", "/proc/...", "/system/..."); empty optional when missing.
  std::optional<std::string> readFile(const std::string& boardPath) const;
  // The real location of `boardPath` inside the bench directory.
  std::string hostPath(const std::string& boardPath) const;
  // The bench directory (umockdev's root).
  const std::string& root() const { return root_; }
  // The descriptors the board itself holds open in this process for the
  // devices' sake, where a kernel holds none: its end of each evdev queue
  // (testbed/evdev_clients.h), kept after the open file's close until
  // umockdev has reported it and the device's next events come. A test that
  // counts a program's descriptors leaves these out.
  std::set<int> heldDescriptors() const;

  // --- programs ---------------------------------------------------------------------
  // Runs argv (argv[0] a path) on the board with `stdinText` as standard
  // input, killing it after `timeout`. Returns its end; status -1 with
  // errno-text on standard error when it could not be started at all.
  RunResult run(const std::vector<std::string>& argv, const std::string& stdinText = "",
                Millis timeout = Millis(10000));
  // Starts argv on the board and hands it back running; nullptr when it
  // could not be started.
  std::unique_ptr<Process> start(const std::vector<std::string>& argv);

  // Path of `rel` inside the build tree's board filesystem, e.g.
  // systemPath("bin/i2c-nvstash").
  static std::string systemPath(const std::string& rel);

  struct State;  // model state shared with the ioctl thread

 private:
  // An input device whose sysfs directory is <parent>/input/input<n>.
  Board& addInputDevice(const std::string& name, int eventNumber, const std::string& parent);

  std::string root_;
  std::unique_ptr<State> state_;
};

}  // namespace testbed
