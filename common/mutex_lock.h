// A scoped lock over a POSIX mutex.
#pragma once

#include <pthread.h>

namespace kestrel {

// Locks `mutex` for the lifetime of the guard, or until unlock(). The
// deliverables use pthreads directly: the board has no C++ thread library.
class MutexLock {
 public:
  explicit MutexLock(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
  ~MutexLock() { unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go of the mutex before the guard ends; later calls do nothing.
  void unlock() {
    if (mutex_) pthread_mutex_unlock(mutex_);
    mutex_ = nullptr;
  }

 private:
  pthread_mutex_t* mutex_;
};

}  // namespace kestrel
