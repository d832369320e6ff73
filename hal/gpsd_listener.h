// A gpsd server for kestrel-hal gps: gpsd's clients (gpspipe, cgps, any
// program that speaks its JSON protocol) connect on the loopback address
// and get the module's reports as gpsd's TPV and SKY objects.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "hal/gpsd_json.h"

namespace kestrel_hal {

class GpsdListener {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port the system picks) and
  // serves clients on a thread of its own: each gets VERSION on connecting
  // and the answers to its requests (answerGpsdRequest); a client that
  // watches with JSON on gets every object published. Returns the listener,
  // or nullptr with `error` set when the port cannot be had.
  static std::unique_ptr<GpsdListener> start(uint16_t port, GpsdServer server,
                                             std::string* error);
  // Sends what is queued as far as each client takes it without waiting,
  // then closes every connection and the port.
  ~GpsdListener();
  GpsdListener(const GpsdListener&) = delete;
  GpsdListener& operator=(const GpsdListener&) = delete;

  // The port it listens on.
  uint16_t port() const { return port_; }

  // Queues `object` (one JSON object, without its line end) for every
  // watching client and returns at once: a client is never waited for. A
  // client that lets more than kMaxQueuedBytes pile up is disconnected, as
  // gpsd drops a client that cannot keep up. Safe from any thread.
  void publish(const std::string& object);

  static constexpr size_t kMaxQueuedBytes = 1 << 20;
  // A request longer than this without its end is refused and the client
  // disconnected.
  static constexpr size_t kMaxRequestBytes = 4096;
  static constexpr size_t kMaxClients = 32;

 private:
  struct Client {
    kestrel::UniqueFd fd;
    std::string in;   // received, not yet a whole request
    std::string out;  // queued, not yet sent
    GpsdWatch watch;
    bool closing = false;  // send what is queued, then close
    bool dead = false;     // close now
  };

  GpsdListener(kestrel::UniqueFd socket, uint16_t port, GpsdServer server,
               kestrel::UniqueFd wakeRead, kestrel::UniqueFd wakeWrite);
  void run();
  void accept();
  void receive(Client& client);
  void send(Client& client);
  void wake();

  kestrel::UniqueFd socket_;
  uint16_t port_;
  const GpsdServer server_;
  kestrel::UniqueFd wakeRead_, wakeWrite_;  // a pipe: publish() and the destructor wake run()
  std::mutex mutex_;                        // guards everything below
  std::vector<std::unique_ptr<Client>> clients_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kestrel_hal
