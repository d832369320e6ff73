#include "hal/stop_waiter.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "hal/console.h"

namespace kestrel_hal {
namespace {

// Set by the handler, read by wait() after ppoll returns with EINTR.
volatile sig_atomic_t g_signalled = 0;

void onSignal(int) { g_signalled = 1; }

using Clock = std::chrono::steady_clock;

}  // namespace

const char* stopCauseName(StopCause cause) {
  switch (cause) {
    case StopCause::None: return "none";
    case StopCause::Interrupted: return "interrupted";
    case StopCause::TimeLimit: return "time limit";
    case StopCause::StreamEnded: return "receiver stream ended";
    case StopCause::NoDevice: return "no receiver device";
    case StopCause::Unwatchable: return "receiver cannot be watched";
    case StopCause::ChannelEnded: return "callback thread ended";
    case StopCause::CountReached: return "count reached";
    case StopCause::Failed: return "failed";
    case StopCause::OutputEnded: return "output ended";
  }
  return "unknown";
}

StopWaiter::StopWaiter() {
  g_signalled = 0;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_.reset(fds[0]);
    wakeWrite_.reset(fds[1]);
  } else {
    complain(std::string("cannot create the wake-up pipe: ") + strerror(errno));
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &oldInt_);
  sigaction(SIGTERM, &action, &oldTerm_);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask_);
}

StopWaiter::~StopWaiter() {
  pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  sigaction(SIGINT, &oldInt_, nullptr);
  sigaction(SIGTERM, &oldTerm_, nullptr);
}

void StopWaiter::wake(StopCause cause) {
  StopCause expected = StopCause::None;
  cause_.compare_exchange_strong(expected, cause);
  if (wakeWrite_.valid()) {
    const char byte = 1;
    // A full pipe already holds a wake-up; nothing is lost by a failed write.
    ssize_t n;
    do {
      n = write(wakeWrite_.get(), &byte, 1);
    } while (n < 0 && errno == EINTR);
  }
}

StopCause StopWaiter::wait(int64_t timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The signals are unblocked only inside ppoll, so one that arrived
  // earlier is taken there at once.
  sigset_t waitMask = oldMask_;
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGTERM);
  for (;;) {
    if (g_signalled) {
      StopCause expected = StopCause::None;
      cause_.compare_exchange_strong(expected, StopCause::Interrupted);
      return cause_.load();
    }
    if (cause_.load() != StopCause::None) return cause_.load();
    timespec ts{};
    timespec* limit = nullptr;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
      if (left.count() <= 0) return StopCause::TimeLimit;
      ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
      ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
      limit = &ts;
    }
    pollfd entry{wakeRead_.get(), POLLIN, 0};
    int n = ppoll(&entry, wakeRead_.valid() ? 1 : 0, limit, &waitMask);
    if (n < 0 && errno != EINTR) {
      complain(std::string("waiting failed: ") + strerror(errno));
      return StopCause::Failed;
    }
    if (n > 0 && (entry.revents & POLLIN)) {
      char drain[16];
      while (read(wakeRead_.get(), drain, sizeof drain) > 0) {
      }
    }
  }
}

}  // namespace kestrel_hal
