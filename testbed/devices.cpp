// The board ends of the terminal and input devices.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "testbed/devices.h"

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

bool InputDevice::flushPending(bool wait) {
  while (!pending_.empty()) {
    const ssize_t w = ::write(fd_, pending_.data(), pending_.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      if (!wait) return false;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    if (w <= 0) return false;
    pending_.erase(0, static_cast<size_t>(w));
  }
  return true;
}

bool InputDevice::write(const std::vector<input_event>& reported) {
  if (fd_ < 0 || !flushPending(true)) return false;
  std::vector<input_event> events = reported;
  if (onEvents_) onEvents_(events);
  return writeAll(fd_, events.data(), events.size() * sizeof(input_event));
}

bool InputDevice::offer(const std::vector<input_event>& reported) {
  if (fd_ < 0) return false;
  // The input core takes the events even when no reader has room for them.
  std::vector<input_event> events = reported;
  if (onEvents_) onEvents_(events);
  if (!flushPending(false)) return false;
  if (events.empty()) return true;
  const char* bytes = reinterpret_cast<const char*>(events.data());
  const size_t size = events.size() * sizeof(input_event);
  ssize_t w;
  do {
    w = ::write(fd_, bytes, size);
  } while (w < 0 && errno == EINTR);
  if (w <= 0) return false;
  pending_.assign(bytes + w, size - static_cast<size_t>(w));
  return true;
}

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
