// A descriptor owned by one object and closed when that object goes away.
#pragma once

#include <unistd.h>

namespace kestrel_sensors {

// Move-only owner of a file descriptor; -1 (or any negative value) owns
// nothing. A negative value is kept as it was given, so that a failed open's
// result can be stored and inspected like a descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  // The descriptor, or the negative value held.
  int get() const { return fd_; }
  // Closes the descriptor held (if any) and takes `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Gives up ownership: returns the value held and leaves -1 behind.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace kestrel_sensors
