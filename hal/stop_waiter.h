// Waiting for the end of a run: Ctrl-C or SIGTERM, a time limit, or news
// from another thread (a stream that ended, enough events).
#pragma once

#include <signal.h>
#include <stdint.h>

#include "common/atomic.h"
#include "common/unique_fd.h"

namespace kestrel_hal {

enum class StopCause {
  None,
  Interrupted,   // SIGINT or SIGTERM
  TimeLimit,     // the time given to wait() ran out
  StreamEnded,   // the GPS receiver's stream ended
  NoDevice,      // the GPS module found no receiver to open
  Unwatchable,   // the GPS module opened a receiver it cannot watch
  ChannelEnded,  // the GPS module's callback thread ended on its own
  CountReached,  // the fixes or sensor events asked for came
  Failed,        // a call into the module failed
  OutputEnded,   // standard output was closed or failed
};

// "interrupted", "time limit", ...
const char* stopCauseName(StopCause cause);

// Construct it on the main thread before any other thread exists: it blocks
// SIGINT and SIGTERM there, so that every thread created later (ours and the
// modules') inherits the block and only wait() ever sees the signals; the
// modules' threads are never interrupted. The destructor restores the
// signal mask and handlers. One at a time.
class StopWaiter {
 public:
  StopWaiter();
  ~StopWaiter();
  StopWaiter(const StopWaiter&) = delete;
  StopWaiter& operator=(const StopWaiter&) = delete;

  // False when the wake-up pipe could not be made (errno-style failure at
  // construction); wait() then still sees the time limit.
  bool valid() const { return wakeRead_.valid(); }

  // Records `cause` (the first one recorded wins) and wakes wait(). Safe from
  // any thread, including from inside a module's call into the host.
  void wake(StopCause cause);

  // Waits for a signal, a wake() or `timeoutMs` milliseconds (negative: no
  // limit). Returns why it stopped; a wake() that came before the call
  // returns at once.
  StopCause wait(int64_t timeoutMs);

 private:
  kestrel::UniqueFd wakeRead_;
  kestrel::UniqueFd wakeWrite_;
  // A StopCause: the atomic built-ins take integers, not enumerations.
  kestrel::Atomic<int> cause_{static_cast<int>(StopCause::None)};
  sigset_t oldMask_;
  struct sigaction oldInt_;
  struct sigaction oldTerm_;
};

}  // namespace kestrel_hal
