// evdev's per-open queues.
#include "testbed/evdev_clients.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace testbed {

namespace {

constexpr size_t kEventBytes = sizeof(input_event);

bool endsPacket(const input_event& e) {
  return e.type == EV_SYN && (e.code == SYN_REPORT || e.code == SYN_DROPPED);
}

// The clients that events go to now: the grab's holder, or all.
template <typename F>
void forReceivers(EvdevState& state, EvdevClients& clients, F f) {
  const void* holder = grabHolder(state);
  for (auto& client : clients) {
    if (holder == nullptr || client->isOf(holder)) f(*client);
  }
}

}  // namespace

std::unique_ptr<EvdevClient> EvdevClient::create(const std::string& fifoPath,
                                                 UMockdevIoctlClient* client) {
  if (mkfifo(fifoPath.c_str(), 0600) != 0) return nullptr;
  // Read and write: opening never waits for a reader, and the board can
  // empty the queue when it overflows.
  const int fd = ::open(fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    unlink(fifoPath.c_str());
    errno = error;
    return nullptr;
  }
  return std::unique_ptr<EvdevClient>(new EvdevClient(fifoPath, fd, client));
}

EvdevClient::EvdevClient(std::string path, int fd, UMockdevIoctlClient* client)
    : path_(std::move(path)), fd_(fd) {
  g_weak_ref_init(&client_, client);
}

EvdevClient::~EvdevClient() {
  ::close(fd_);
  unlink(path_.c_str());  // when its opener never came for it
  g_weak_ref_clear(&client_);
}

bool EvdevClient::isOf(const void* client) const {
  gpointer self = g_weak_ref_get(&client_);
  if (self != nullptr) g_object_unref(self);
  return self == client;
}

bool EvdevClient::closed() const { return isOf(nullptr); }

size_t EvdevClient::queued() const {
  int bytes = 0;
  if (ioctl(fd_, FIONREAD, &bytes) != 0) bytes = 0;
  return static_cast<size_t>(bytes) / kEventBytes + packet_.size();
}

bool EvdevClient::hasRoom(size_t n) const { return queued() + n < kEvdevBufferEvents; }

bool EvdevClient::pass(const std::vector<input_event>& events) {
  bool kept = true;
  for (const input_event& e : events) {
    if (queued() + 1 >= kEvdevBufferEvents) {
      // The head meets the tail: everything unread goes, SYN_DROPPED and
      // this event stay.
      char sink[4096];
      while (::read(fd_, sink, sizeof sink) > 0) {
      }
      input_event lost{};
      lost.time = e.time;
      lost.type = EV_SYN;
      lost.code = SYN_DROPPED;
      packet_.assign(1, lost);
      kept = false;
    }
    packet_.push_back(e);
    if (endsPacket(e)) {
      // At most a ring's worth: one write, taken whole (the FIFO holds
      // far more, and writes up to PIPE_BUF are never split).
      const size_t bytes = packet_.size() * kEventBytes;
      ssize_t w;
      do {
        w = ::write(fd_, packet_.data(), bytes);
      } while (w < 0 && errno == EINTR);
      packet_.clear();
    }
  }
  return kept;
}

void forgetClosedClients(EvdevClients& clients) {
  for (auto it = clients.begin(); it != clients.end();) {
    it = (*it)->closed() ? clients.erase(it) : it + 1;
  }
}

bool hasQueue(const EvdevClients& clients, const void* client) {
  for (const auto& c : clients) {
    if (c->isOf(client)) return true;
  }
  return false;
}

bool passToClients(EvdevState& state, EvdevClients& clients,
                   const std::vector<input_event>& events) {
  forgetClosedClients(clients);
  bool kept = true;
  forReceivers(state, clients, [&](EvdevClient& client) { kept = client.pass(events) && kept; });
  return kept;
}

bool clientsHaveRoom(EvdevState& state, EvdevClients& clients, size_t n) {
  bool room = true;
  forReceivers(state, clients, [&](EvdevClient& client) {
    room = room && (client.closed() || client.hasRoom(n));
  });
  return room;
}

}  // namespace testbed
