#include "hal/stop_waiter.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "hal/console.h"
#include "hal/signals.h"

namespace kestrel_hal {
namespace {

constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kNsPerMs = 1000000;
// The longest single poll: its timeout is an int of milliseconds.
constexpr int64_t kLongestPollMs = 1000000000;

// Set by the handler; the handler also writes a byte to the wake-up pipe
// (g_wake_fd), so that the poll in wait() returns. Written before the
// handler is installed.
volatile sig_atomic_t g_signalled = 0;
volatile sig_atomic_t g_wake_fd = -1;

void onSignal(int) {
  const int saved = errno;
  g_signalled = 1;
  if (g_wake_fd >= 0) {
    const char byte = 1;
    // A full pipe already holds a wake-up.
    if (write(g_wake_fd, &byte, 1) < 0) {
    }
  }
  errno = saved;
}

int64_t nowMs() {
  timespec ts = {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kMsPerSecond + ts.tv_nsec / kNsPerMs;
}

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
    complain(format("cannot create the wake-up pipe: %s", strerror(errno)));
  }
  g_wake_fd = wakeWrite_.get();
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = onSignal;
  emptySignalSet(&action.sa_mask);
  sigaction(SIGINT, &action, &oldInt_);
  sigaction(SIGTERM, &action, &oldTerm_);
  sigset_t block;
  emptySignalSet(&block);
  addSignal(&block, SIGINT);
  addSignal(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask_);
}

StopWaiter::~StopWaiter() {
  pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  sigaction(SIGINT, &oldInt_, nullptr);
  sigaction(SIGTERM, &oldTerm_, nullptr);
  g_wake_fd = -1;
}

void StopWaiter::wake(StopCause cause) {
  cause_.compareExchange(static_cast<int>(StopCause::None), static_cast<int>(cause));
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
  const int64_t deadline = nowMs() + timeoutMs;
  // The signals are let through on this thread only while it waits (the
  // others keep them blocked); one that came earlier is taken at once, and
  // its handler's byte ends the poll.
  sigset_t waitMask = oldMask_;
  removeSignal(&waitMask, SIGINT);
  removeSignal(&waitMask, SIGTERM);
  sigset_t blocked;
  pthread_sigmask(SIG_SETMASK, &waitMask, &blocked);
  StopCause result = StopCause::None;
  while (result == StopCause::None) {
    if (g_signalled) {
      cause_.compareExchange(static_cast<int>(StopCause::None), static_cast<int>(StopCause::Interrupted));
      result = static_cast<StopCause>(cause_.load());
      break;
    }
    if (cause_.load() != static_cast<int>(StopCause::None)) {
      result = static_cast<StopCause>(cause_.load());
      break;
    }
    int limit = -1;
    if (timeoutMs >= 0) {
      const int64_t left = deadline - nowMs();
      if (left <= 0) {
        result = StopCause::TimeLimit;
        break;
      }
      limit = static_cast<int>(left < kLongestPollMs ? left : kLongestPollMs);
    }
    pollfd entry = {wakeRead_.get(), POLLIN, 0};
    const int n = poll(&entry, wakeRead_.valid() ? 1 : 0, limit);
    if (n < 0 && errno != EINTR) {
      complain(format("waiting failed: %s", strerror(errno)));
      result = StopCause::Failed;
      break;
    }
    if (n > 0 && (entry.revents & POLLIN)) {
      char drain[16];
      while (read(wakeRead_.get(), drain, sizeof drain) > 0) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
  return result;
}

}  // namespace kestrel_hal
