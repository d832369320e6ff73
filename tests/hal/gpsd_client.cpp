/*
 * Runs one blocking TCP connection to the loopback address, opened in the constructor and closed
 * in the destructor. Reading by line goes through fill(), which appends what arrives to in_, and
 * line() cuts complete lines off its front. closedByService() counts what in_ still holds before
 * it reads on from the socket itself. The sending methods never read, so replies wait in the
 * kernel's buffers while they run.
 */
#include "tests/hal/gpsd_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace hal_test {

GpsdClient::GpsdClient(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // When connect fails, fd_ stays open for the destructor to close, so connected_ tells success,
  // not fd_.
  connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

GpsdClient::~GpsdClient() {
  if (fd_ >= 0) close(fd_);
}

size_t GpsdClient::receiveBufferBytes() const {
  int bytes = 0;
  socklen_t length = sizeof bytes;
  return getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, &length) == 0 ? static_cast<size_t>(bytes) : 0;
}

bool GpsdClient::send(const std::string& text) {
  for (size_t sent = 0; sent < text.size();) {
    // MSG_NOSIGNAL turns a send on a closed connection into an EPIPE error; without it SIGPIPE
    // could end the test process. A send may also take only part of the text, hence the loop.
    const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool GpsdClient::fill(Millis timeout) {
  pollfd p{fd_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready != 1) return false;
  char buffer[65536];
  const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  in_.append(buffer, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> GpsdClient::line(Millis timeout) {
  for (;;) {
    // One read can bring several lines or part of one: from "a\r\nb" this returns "a" and leaves
    // "b" in in_ until its line end arrives.
    const size_t end = in_.find('\n');
    if (end != std::string::npos) {
      std::string l = in_.substr(0, end);
      in_.erase(0, end + 1);
      if (!l.empty() && l.back() == '\r') l.pop_back();
      return l;
    }
    if (!fill(timeout)) return std::nullopt;
  }
}

bool GpsdClient::closedByService(size_t* bytes, Millis timeout) {
  *bytes += in_.size();
  in_.clear();
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char buffer[65536];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return true;  // the end, or a reset
    *bytes += static_cast<size_t>(n);
  }
}

std::optional<size_t> GpsdClient::floodUntilClosed(const std::string& pattern, size_t limit) {
  std::string chunk;
  while (chunk.size() < 4096) chunk += pattern;
  // A service that stopped reading leaves the send waiting: give up then.
  const timeval patience{static_cast<time_t>(kPatience.count() / 1000), 0};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  size_t sent = 0;
  while (sent < limit) {
    const ssize_t n = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The send timeout shows up as EAGAIN: the connection is open but stuck, unlike the failure
    // below, which ends the flood with a count.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    if (n < 0) return sent;
    sent += static_cast<size_t>(n);
  }
  return std::nullopt;
}

size_t GpsdClient::sendUntilStalled(char byte) {
  const std::string chunk(4096, byte);
  size_t sent = 0;
  for (;;) {
    // MSG_DONTWAIT makes only this call non-blocking, so a full buffer reports EAGAIN and leads to
    // the timed poll below.
    const ssize_t n = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return sent;
    // Full for now: room comes back while the other end takes what waits.
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, kStallMs) != 1) return sent;
  }
}

void GpsdClient::limitSendBuffer(int bytes) { setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

uint16_t GpsdClient::localPort() const {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  return getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0 ? ntohs(a.sin_port) : 0;
}

}  // namespace hal_test
