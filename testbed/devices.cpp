// The board ends of the terminal and input devices.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "testbed/devices.h"
#include "testbed/evdev_clients.h"

namespace testbed {

namespace {

// Writes all of `n` bytes, waiting while the terminal's queue is full.
bool writeAll(int fd, const void* data, size_t n) {
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, 100);
      continue;
    }
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Closes the board end of a device whose descriptor umockdev owns and will
// close itself when the bench goes: the number is kept valid by putting the
// read end of an empty pipe (its writer closed) in its place, so the reader
// on the other side sees the hang-up and umockdev later closes the stand-in.
void hangUpOwned(int fd) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  dup3(p[0], fd, O_CLOEXEC);
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace

bool Terminal::write(std::string_view bytes) { return writeAll(fd_, bytes.data(), bytes.size()); }

bool Terminal::replay(const std::string& capturePath, size_t chunkBytes, Millis pause) {
  std::ifstream in(capturePath, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  const std::string data = all.str();
  if (chunkBytes == 0) chunkBytes = 1;
  for (size_t pos = 0; pos < data.size(); pos += chunkBytes) {
    if (pos != 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
    if (!write(std::string_view(data).substr(pos, chunkBytes))) return false;
  }
  return true;
}

size_t Terminal::offer(std::string_view bytes) {
  if (fd_ < 0) return 0;
  const ssize_t w = ::write(fd_, bytes.data(), bytes.size());
  return w > 0 ? static_cast<size_t>(w) : 0;
}

std::optional<termios> Terminal::settings() const {
  termios t{};
  if (fd_ < 0 || tcgetattr(fd_, &t) != 0) return std::nullopt;
  return t;
}

void Terminal::hangUp() {
  if (fd_ >= 0) hangUpOwned(fd_);
  fd_ = -1;
}

std::string InputDevice::node() const { return "/dev/input/event" + std::to_string(number_); }

bool InputDevice::write(const std::vector<input_event>& reported) {
  if (fd_ < 0) return false;
  // The input core's filter can only shorten the batch; a batch beyond a
  // queue's size waits for empty queues.
  const size_t n = std::min(reported.size(), kEvdevBufferEvents - 1);
  // Readers tell nobody when they read: look again a little later.
  while (!hasRoom_(n)) std::this_thread::sleep_for(Millis(1));
  std::vector<input_event> events = reported;
  onEvents_(events);
  return true;
}

bool InputDevice::offer(const std::vector<input_event>& reported) {
  if (fd_ < 0) return false;
  std::vector<input_event> events = reported;
  return onEvents_(events);
}

bool InputDevice::grabbed() const { return grabbed_(); }

bool InputDevice::event(uint16_t type, uint16_t code, int32_t value, timeval time) {
  input_event e{};
  e.time = time;
  e.type = type;
  e.code = code;
  e.value = value;
  return write({e});
}

bool InputDevice::sample(int32_t x, int32_t y, int32_t z, timeval time) {
  std::vector<input_event> events(4);
  const uint16_t codes[3] = {ABS_X, ABS_Y, ABS_Z};
  const int32_t values[3] = {x, y, z};
  for (int i = 0; i < 3; ++i) {
    events[i].time = time;
    events[i].type = EV_ABS;
    events[i].code = codes[i];
    events[i].value = values[i];
  }
  events[3].time = time;
  events[3].type = EV_SYN;
  events[3].code = SYN_REPORT;
  return write(events);
}

bool InputDevice::dropped(timeval time) { return event(EV_SYN, SYN_DROPPED, 0, time); }

void InputDevice::vanish(bool eventsQueued) {
  if (onVanish_) onVanish_(eventsQueued);
  if (fd_ >= 0) hangUpOwned(fd_);
  fd_ = -1;
}

std::optional<std::string> InputDevice::attribute(const std::string& name) const {
  std::ifstream in(root_ + sysfsDir_ + "/" + name, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace testbed
