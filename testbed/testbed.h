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

#include <linux/input.h>
#include <termios.h>

#include <cerrno>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testbed {

using Bytes = std::vector<uint8_t>;
using Millis = std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// What the board saw
// ---------------------------------------------------------------------------

// One message of an i2c-dev transfer as it went over the bus. `data` holds
// the bytes written for a write message and the bytes the device returned
// for a read message. When the transfer failed, a read message holds what
// was read before the failure (often nothing) and, as with i2c-dev, none of
// it reached the program's buffer.
struct I2cMessage {
  uint16_t addr = 0;
  uint16_t flags = 0;  // I2C_M_RD, I2C_M_NOSTART, ... as the program sent them
  Bytes data;
};

enum class I2cRequest {
  Funcs,  // I2C_FUNCS
  Slave,  // I2C_SLAVE or I2C_SLAVE_FORCE
  Rdwr,   // I2C_RDWR
  Smbus,  // I2C_SMBUS
  Other,  // I2C_RETRIES, I2C_TIMEOUT, I2C_TENBIT, I2C_PEC (accepted); anything
          // else is refused with ENOTTY, as i2c-dev does
};

// One ioctl on an I2C adapter node, in the order the adapters received them.
struct I2cTransfer {
  int bus = -1;
  I2cRequest request = I2cRequest::Other;
  unsigned long code = 0;      // the request code as the program passed it
  unsigned long argument = 0;  // Slave: the address asked for
  uint16_t slave = 0;          // Smbus: the address selected on that descriptor
  std::vector<I2cMessage> messages;  // Rdwr: the messages; Smbus: the bus messages it became
  uint8_t smbusReadWrite = 0;  // Smbus: I2C_SMBUS_READ (1) or I2C_SMBUS_WRITE (0)
  uint8_t smbusCommand = 0;    // Smbus: the command (register) byte
  uint32_t smbusSize = 0;      // Smbus: I2C_SMBUS_BYTE_DATA etc.
  long result = 0;             // what the ioctl returned (-1 on failure)
  int error = 0;               // errno of a failed ioctl, else 0
};

// One init_module or delete_module system call.
struct KernelModuleCall {
  enum class Op { Load, Unload };
  Op op = Op::Load;
  std::string name;       // Load: the name inside the image ("" if none); Unload: the name asked for
  std::string params;     // Load: the parameter text
  unsigned flags = 0;     // Unload: the flags (O_NONBLOCK etc.)
  size_t imageBytes = 0;  // Load: the image length passed
  long result = 0;        // 0 or -1
  int error = 0;          // errno of a refused call, else 0
};

// One write(2) to a file under /sys opened for writing, by any process on
// the board. `path` is the path as the program opened it (links not
// resolved); `value` the bytes written, NULs included. Each write replaces
// the attribute's whole value, as a sysfs store does. (Writes made through
// a FILE* reach the file but are neither recorded nor made to replace.)
struct AttributeWrite {
  std::string path;
  std::string value;
};

// The end of a program run on the board.
struct RunResult {
  int status = -1;       // exit status when the program exited, else -1
  int termSignal = 0;    // the signal that ended it, else 0
  bool timedOut = false; // it was killed for running past its time limit
  std::string out;       // everything it wrote to standard output
  std::string err;       // everything it wrote to standard error
  bool exited() const { return termSignal == 0 && !timedOut && status >= 0; }
};

// ---------------------------------------------------------------------------
// Device handles (owned by the Board, valid while it lives)
// ---------------------------------------------------------------------------

// The board side of a terminal node (the GPS receiver at /dev/ttyGPS or a
// fallback such as /dev/ttyACM0): what is written here is what a program
// reading the node receives, at whatever chunking and pace the test chooses.
class Terminal {
 public:
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  const std::string& path() const { return path_; }

  // Writes all of `bytes`, waiting while the line's queue is full (a
  // program that never reads makes this wait for ever). True on success;
  // false when the board end is closed or the write failed (errno set).
  bool write(std::string_view bytes);
  // Writes what fits in the line's queue now and drops the rest, as a
  // receiver's UART overruns a port nobody reads. Returns the bytes taken.
  size_t offer(std::string_view bytes);
  // Writes the file at `capturePath` in chunks of `chunkBytes` (at least 1),
  // sleeping `pause` between chunks. True when the whole file was written;
  // false when it cannot be read or a write fails.
  bool replay(const std::string& capturePath, size_t chunkBytes = 512, Millis pause = Millis(0));
  // The line settings as the program left them (speed, modes). Empty when
  // they cannot be read (board end closed).
  std::optional<termios> settings() const;
  // Closes the board end: the program's reads see end of file / hang-up.
  void hangUp();

 private:
  friend class Board;
  Terminal(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;  // owned by umockdev; -1 after hangUp
};

// An evdev input device /dev/input/eventN with its sysfs directory.
class InputDevice {
 public:
  InputDevice(const InputDevice&) = delete;
  InputDevice& operator=(const InputDevice&) = delete;

  int number() const { return number_; }
  const std::string& name() const { return name_; }
  // "/dev/input/eventN".
  std::string node() const;
  // The device directory that /sys/class/input/eventN/device points at,
  // as the board sees it ("/sys/devices/platform/...").
  const std::string& sysfsDir() const { return sysfsDir_; }

  // Writes whole input_event records (this machine's layout). Write a few
  // records at a time: with more than about 4 KiB queued a reader may get a
  // partial record. True on success, false when the device has gone away or
  // the write failed.
  bool write(const std::vector<input_event>& events);
  // Writes the records when the queue has room now; false (nothing
  // written) when it is full, as evdev drops events nobody reads.
  bool offer(const std::vector<input_event>& events);
  // One event, stamped with `time`.
  bool event(uint16_t type, uint16_t code, int32_t value, timeval time = {});
  // One accelerometer sample: EV_ABS X, Y, Z (counts of 1/256 g) and
  // SYN_REPORT, all stamped with `time`.
  bool sample(int32_t x, int32_t y, int32_t z, timeval time = {});
  // SYN_DROPPED, as the kernel queues after its buffer overflowed.
  bool dropped(timeval time = {});
  // The device goes away: its reader sees POLLHUP and end of file, and
  // its ioctls fail with ENODEV.
  void vanish();

  // Current text of a sysfs attribute of the device ("enable",
  // "poll_delay"), exactly as last written, NUL bytes included; empty
  // optional when the file is missing.
  std::optional<std::string> attribute(const std::string& name) const;

 private:
  friend class Board;
  InputDevice(int number, std::string name, std::string sysfsDir, std::string root, int fd,
              std::function<void()> onVanish)
      : number_(number), name_(std::move(name)), sysfsDir_(std::move(sysfsDir)),
        root_(std::move(root)), fd_(fd), onVanish_(std::move(onVanish)) {}
  int number_;
  std::string name_;
  std::string sysfsDir_;
  std::string root_;
  int fd_;  // owned by umockdev; -1 after vanish
  std::function<void()> onVanish_;
};

// A child process on the board, started with Board::start. Its standard
// input, output and error are pipes to this object. The destructor kills
// (SIGKILL) and reaps a process still running.
class Process {
 public:
  // Starts argv (argv[0] a path) with exactly the environment `env`
  // ("NAME=value" entries), off the board unless `env` names the preloads
  // and a bench. Returns nullptr (errno set) when it cannot be started.
  static std::unique_ptr<Process> start(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env);
  // This process's environment without the board: LD_PRELOAD and umockdev's
  // variables left out. For running a program the way a user would.
  static std::vector<std::string> environmentOffBoard();

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // Writes to the program's standard input. False when it is closed or the
  // program stopped reading.
  bool writeStdin(std::string_view bytes);
  void closeStdin();
  // Waits until the program's standard output contains `text` (counting
  // everything it wrote so far). True when it does; false on timeout or when
  // the program ended without writing it.
  bool waitForOutput(std::string_view text, Millis timeout = Millis(5000));
  // Output collected so far.
  std::string out();
  std::string err();
  // Sends `signal` to the program.
  void kill(int signal);
  // Closes standard input, waits for the end (killing the program with
  // SIGKILL after `timeout`) and returns everything it wrote.
  RunResult wait(Millis timeout = Millis(10000));

 private:
  friend class Board;
  Process() = default;
  bool pump(Millis timeout);  // reads available output; false once both pipes are at EOF
  int pid_ = -1;
  int in_ = -1, outFd_ = -1, errFd_ = -1;
  std::string pendingIn_;  // standard input not yet taken by the program
  bool closeInAfterPending_ = false;
  std::string out_, err_;
  bool reaped_ = false;
  int waitStatus_ = 0;
};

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
  // with "enable" reading "0" and "poll_delay" reading "0".
  Board& accelerometerInput(int eventNumber = kDefaultEventNumber);
  // Any input device answering EVIOCGNAME with `name` (for discovery tests:
  // other names, the same name twice, an empty or a long name). Its sysfs
  // directory has "enable" and "poll_delay" as well.
  Board& inputDevice(const std::string& name, int eventNumber);
  // An entry /dev/input/event<n> that cannot be opened (ENOENT).
  Board& unopenableInput(int eventNumber);
  // The device at /dev/input/event<n>. Aborts when there is none.
  InputDevice& input(int eventNumber = kDefaultEventNumber);

  // --- kernel modules and the PWM controller --------------------------------------
  // /system/lib/modules/pwm-tessel.ko and pwm-ctrl.ko, each a small image
  // whose module name init_module recognises.
  Board& kernelModuleFiles();
  // A file /system/lib/modules/<fileName> with exactly `content` (an image
  // that holds no "name=" entry is refused by init_module with ENOEXEC).
  Board& moduleFile(const std::string& fileName, const std::string& content);
  // Image text for a module called `name`, as kernelModuleFiles writes.
  static std::string moduleImage(const std::string& name);
  // init_module of the module `name` fails with `error` (e.g. EPERM).
  Board& refuseModuleLoad(const std::string& name, int error);
  // delete_module of `name` fails with `error` (e.g. EBUSY).
  Board& refuseModuleUnload(const std::string& name, int error);
  // `name` counts as loaded already (its load is not recorded); for
  // "pwm-ctrl" the PWM attributes exist at once.
  Board& moduleLoaded(const std::string& name);
  // Every init_module / delete_module call so far, in order, from any
  // process on the board.
  std::vector<KernelModuleCall> kernelModuleCalls() const;
  // Whether module `name` is loaded now.
  bool isModuleLoaded(const std::string& name) const;
  // While "pwm-ctrl" is loaded, /sys/devices/platform/pwm-ctrl holds
  // freq0, enable0 and duty0 (each reading "0\n" at load); unloading it
  // removes them. Read them with readFile, their writes with attributeWrites.

  // --- I2C -------------------------------------------------------------------------
  // An I2C adapter node for bus `bus`, answering I2C_FUNCS, I2C_SLAVE,
  // I2C_RDWR and I2C_SMBUS as i2c-dev does. Devices are added with eeprom()
  // and orientationAccelerometer(); an address without a device does not
  // acknowledge (the transfer fails with ENXIO).
  Board& i2cAdapter(int bus, I2cNode node = I2cNode::Dash);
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
  // I2C_SLAVE on `bus` fails with `error` (EBUSY, as for an address a
  // kernel driver holds) from now on; 0 lifts the refusal.
  Board& refuseSelect(int bus, int error = EBUSY);
  // Every ioctl on the adapters, in order; only those of `bus` when bus >= 0.
  std::vector<I2cTransfer> i2cTransfers(int bus = -1) const;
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
  std::string root_;
  std::unique_ptr<State> state_;
};

}  // namespace testbed
