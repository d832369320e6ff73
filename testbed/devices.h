// The board ends of the simulated board's streams: the GPS receiver's
// terminal and the evdev input devices. Owned by the Board that made them
// and valid while it lives.
#pragma once

#include <linux/input.h>
#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testbed {

using Millis = std::chrono::milliseconds;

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
  // as the board sees it ("/sys/devices/platform/accel/input/inputN" for
  // the accelerometer).
  const std::string& sysfsDir() const { return sysfsDir_; }

  // The driver reports events through the input core, which passes on
  // only what changes (see filterEvdevEvents): an axis value equal to the
  // axis's last one and a SYN_REPORT with nothing before it never reach
  // the readers. evdev then gives every open file of the device a copy in
  // its own queue of 128 events (testbed/evdev_clients.h), or only the
  // file that holds the grab; a reader gets a packet once its SYN_REPORT
  // came, and a reader that falls behind loses its queue to a SYN_DROPPED.
  //
  // Writes the events, first waiting until every queue they go to has room
  // for them, so that a reader that keeps reading loses nothing (one that
  // never reads makes this wait for ever). True on success, false when the
  // device has gone away.
  bool write(const std::vector<input_event>& events);
  // Writes the events at once, as a driver reports them: a queue without
  // room overflows as evdev's does. False when a queue overflowed (that
  // reader gets SYN_DROPPED) or the device has gone away.
  bool offer(const std::vector<input_event>& events);
  // One event, stamped with `time`.
  bool event(uint16_t type, uint16_t code, int32_t value, timeval time = {});
  // One accelerometer sample: EV_ABS X, Y, Z (counts of 1/256 g) and
  // SYN_REPORT, all stamped with `time`.
  bool sample(int32_t x, int32_t y, int32_t z, timeval time = {});
  // SYN_DROPPED, as evdev queues after a queue overflowed, but in every
  // queue and without emptying it: readable at once, after what was
  // queued before it.
  bool dropped(timeval time = {});
  // The device goes away, as evdev answers a removed device: reads fail
  // with ENODEV, poll reports POLLERR|POLLHUP, ioctls fail with ENODEV.
  // `eventsQueued`: events were left unread, and poll reports POLLIN as
  // well (their reads fail all the same).
  void vanish(bool eventsQueued = false);

  // Whether an open file holds the grab (EVIOCGRAB). The grab of a file
  // closed without EVIOCGRAB 0 ends when umockdev sees the close, on its
  // own thread: a test waits for it here.
  bool grabbed() const;

  // Current text of a sysfs attribute of the device ("enable",
  // "poll_delay"), exactly as last written, NUL bytes included; empty
  // optional when the file is missing.
  std::optional<std::string> attribute(const std::string& name) const;

 private:
  friend class Board;
  InputDevice(int number, std::string name, std::string sysfsDir, std::string root, int fd,
              std::function<void(bool)> onVanish)
      : number_(number), name_(std::move(name)), sysfsDir_(std::move(sysfsDir)),
        root_(std::move(root)), fd_(fd), onVanish_(std::move(onVanish)) {}
  int number_;
  std::string name_;
  std::string sysfsDir_;
  std::string root_;
  int fd_;  // owned by umockdev; -1 after vanish
  std::function<void(bool)> onVanish_;
  // Given every batch of events as the driver reports it: the input core
  // filters it and evdev queues what passes; false when a queue
  // overflowed (set by Board).
  std::function<bool(std::vector<input_event>&)> onEvents_;
  // Whether every queue that events go to now has room for `n` more.
  std::function<bool(size_t)> hasRoom_;
  std::function<bool()> grabbed_;
};

}  // namespace testbed
