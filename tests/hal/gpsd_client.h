// A client of a gpsd service on the loopback address, for tests: sends
// requests, reads lines, and tells when the service closed the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace hal_test {

class GpsdClient {
 public:
  using Millis = std::chrono::milliseconds;
  static constexpr Millis kPatience{20000};

  // Connects to 127.0.0.1:`port`; see connected().
  explicit GpsdClient(uint16_t port);
  ~GpsdClient();
  GpsdClient(const GpsdClient&) = delete;
  GpsdClient& operator=(const GpsdClient&) = delete;

  bool connected() const { return connected_; }
  // The kernel's receive buffer of this end (SO_RCVBUF, as the kernel
  // counts it).
  size_t receiveBufferBytes() const;
  // Sends all of `text`; false when the connection failed.
  bool send(const std::string& text);
  // The next line without its line end; nothing at the end of the stream,
  // after an error or after `timeout`.
  std::optional<std::string> line(Millis timeout = kPatience);
  // Reads until the service closes the connection, adding what came to
  // *bytes; false when it is still open after `timeout`.
  bool closedByService(size_t* bytes, Millis timeout = kPatience);
  // Sends `pattern` over and over without reading until a send fails,
  // as when the service closed the connection. Returns the bytes sent
  // by then, or nothing when `limit` bytes went without a failure.
  std::optional<size_t> floodUntilClosed(const std::string& pattern, size_t limit);
  // Sends `byte` over and over until the socket has had no room for
  // kStallMs: the other end takes nothing more. Returns how many were sent.
  static constexpr int kStallMs = 200;
  size_t sendUntilStalled(char byte);
  // Asks the kernel to hold at most `bytes` of what this end sends
  // (SO_SNDBUF), so that a flood stops soon after the other end stops
  // reading.
  void limitSendBuffer(int bytes);
  // This end's port.
  uint16_t localPort() const;

 private:
  bool fill(Millis timeout);
  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
};

}  // namespace hal_test
