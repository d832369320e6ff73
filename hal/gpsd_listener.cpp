/*
 * Serves clients on the loopback address from one thread that waits in poll(). Other threads only
 * append to the clients' output under mutex_ and write a byte to a pipe, which ends the wait; the
 * thread itself does the socket reads and writes. Each round it reads requests, sends what is
 * queued, drops finished clients and then takes new connections. A client is ended by its flags:
 * dead drops it in the next sweep, closing first lets its output drain. receive(), send() and
 * accept() rely on run() holding the lock and on sockets that do not block.
 */
#include "hal/gpsd_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrel_hal {
namespace {

constexpr int kBacklog = 16;
constexpr size_t kReadChunkBytes = 4096;

// Reads errno, so call it straight after the call that failed.
std::string errnoText(const char* what, uint16_t port) {
  return std::string("cannot ") + what + " 127.0.0.1:" + std::to_string(port) + ": " +
         strerror(errno);
}

}  // namespace

std::unique_ptr<GpsdListener> GpsdListener::start(uint16_t port, GpsdServer server,
                                                  std::string* error) {
  // Non-blocking, because accept() calls accept4 until it fails; a blocking socket would stall
  // there with the mutex held.
  kestrel::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) {
    *error = errnoText("open a socket for", port);
    return nullptr;
  }
  // A port that a run just left may still hold connections in TIME_WAIT.
  const int one = 1;
  setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // this machine only
  if (bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = errnoText("listen on", port);
    return nullptr;
  }
  if (listen(socket.get(), kBacklog) != 0) {
    *error = errnoText("listen on", port);
    return nullptr;
  }
  // With port 0 the system has picked the port, so it is read back from the socket.
  socklen_t length = sizeof address;
  if (getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    *error = errnoText("find the port of", port);
    return nullptr;
  }
  int pipeFds[2];
  // Neither end may block: run() reads until the pipe is empty, and wake() may find it full.
  if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("cannot make a pipe: ") + strerror(errno);
    return nullptr;
  }
  std::unique_ptr<GpsdListener> listener(
      new GpsdListener(std::move(socket), ntohs(address.sin_port), std::move(server),
                       kestrel::UniqueFd(pipeFds[0]), kestrel::UniqueFd(pipeFds[1])));
  // Started last, when nothing more can fail. The plain pointer stays valid because the destructor
  // joins the thread.
  listener->thread_ = std::thread([l = listener.get()] { l->run(); });
  return listener;
}

GpsdListener::GpsdListener(kestrel::UniqueFd socket, uint16_t port, GpsdServer server,
                           kestrel::UniqueFd wakeRead, kestrel::UniqueFd wakeWrite)
    : socket_(std::move(socket)),
      port_(port),
      server_(std::move(server)),
      wakeRead_(std::move(wakeRead)),
      wakeWrite_(std::move(wakeWrite)) {}

GpsdListener::~GpsdListener() {
  {
    // The flag is set before the wake-up, so the round that the byte starts sees it; without the
    // byte, poll could wait forever.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

void GpsdListener::wake() {
  const char byte = 1;
  // A full pipe already holds a wake-up.
  while (write(wakeWrite_.get(), &byte, 1) < 0 && errno == EINTR) {
  }
}

void GpsdListener::publish(const std::string& object) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::unique_ptr<Client>& c : clients_) {
      if (!c->watch.enable || !c->watch.json || c->dead || c->closing) continue;
      // The 1 is for the line end. With 1048000 bytes queued, an object of 575 just reaches the
      // limit of 1048576 and is taken; one of 576 ends the client.
      if (c->out.size() + object.size() + 1 > kMaxQueuedBytes) {
        c->dead = true;  // it stopped reading
        continue;
      }
      c->out += object;
      c->out += '\n';
    }
  }
  // After the lock is released, so the woken thread need not wait for it.
  wake();
}

// The server's thread: waits in poll for connections, requests, room to
// send and wake-ups; everything it does on a client happens under the lock,
// which publish() takes only to queue.
void GpsdListener::run() {
  std::vector<pollfd> fds;
  for (;;) {
    {
      // Released before poll, so publish() can queue during the wait. A wake-up that comes between
      // the two is not lost: its byte stays in the pipe and poll returns at once.
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        for (const std::unique_ptr<Client>& c : clients_) send(*c);
        return;
      }
      fds.assign({{wakeRead_.get(), POLLIN, 0}, {socket_.get(), POLLIN, 0}});
      for (const std::unique_ptr<Client>& c : clients_) {
        // POLLOUT is asked for only while output waits, since an idle socket is nearly always
        // writable and poll would spin. A closing client's input is no longer wanted, and unread
        // bytes would wake poll each round.
        const short events = static_cast<short>((c->closing ? 0 : POLLIN) |
                                                (c->out.empty() ? 0 : POLLOUT));
        fds.push_back({c->fd.get(), events, 0});
      }
    }
    // After EINTR every revents is still 0, so the round goes on harmlessly; any other error ends
    // the thread.
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) {
      char drain[64];
      while (read(wakeRead_.get(), drain, sizeof drain) > 0) {
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Clients are added and removed only here, so fds[2 + i] is clients_[i].
    for (size_t i = 0; i < clients_.size() && i + 2 < fds.size(); ++i) {
      Client& c = *clients_[i];
      if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) receive(c);
    }
    // Tried without looking for POLLOUT, so that answers queued just now leave in this round; a
    // full socket merely returns EAGAIN.
    for (const std::unique_ptr<Client>& c : clients_) {
      if (!c->dead && !c->out.empty()) send(*c);
    }
    std::vector<std::unique_ptr<Client>> kept;
    for (std::unique_ptr<Client>& c : clients_) {
      if (!c->dead && !(c->closing && c->out.empty())) kept.push_back(std::move(c));
    }
    clients_ = std::move(kept);
    // Comes last, since a client added earlier would have no entry in fds.
    if (fds[1].revents != 0) accept();
  }
}

void GpsdListener::accept() {
  for (;;) {
    kestrel::UniqueFd fd(accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) return;  // EAGAIN: no more waiting; other errors: the client is gone
    // Accepted and dropped rather than left in the backlog, where it would make poll return again
    // and again.
    if (clients_.size() >= kMaxClients) continue;  // closed at once
    auto client = std::make_unique<Client>();
    client->fd = std::move(fd);
    // gpsd speaks first.
    client->out = gpsdVersion(server_.release, server_.rev) + "\n";
    send(*client);
    if (!client->dead) clients_.push_back(std::move(client));
  }
}

void GpsdListener::receive(Client& c) {
  char buffer[kReadChunkBytes];
  for (;;) {
    const ssize_t n = recv(c.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {  // the client hung up, or the connection failed
      c.dead = true;
      return;
    }
    c.in.append(buffer, static_cast<size_t>(n));
    GpsdRequest request;
    while (takeGpsdRequest(&c.in, &request)) c.out += answerGpsdRequest(request, server_, &c.watch);
    // Whole requests have been taken out by now, so what is left is one unfinished request;
    // exactly kMaxRequestBytes is still allowed.
    if (c.in.size() > kMaxRequestBytes) {
      c.out += gpsdError("request longer than " + std::to_string(kMaxRequestBytes) + " bytes") +
               "\n";
      c.in.clear();
      c.closing = true;
      return;
    }
  }
}

void GpsdListener::send(Client& c) {
  while (!c.out.empty()) {
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that could
    // end the process. A partial send drops only the bytes taken, and the loop tries the rest.
    const ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      c.dead = true;
      return;
    }
    c.out.erase(0, static_cast<size_t>(n));
  }
}

}  // namespace kestrel_hal
