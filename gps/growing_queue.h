// A first-in first-out queue that never drops an entry: when its slots are
// all taken it moves to twice as many. For records that only the host's own
// calls produce (the engine's status reports), so that what it holds is
// bounded by what the host asked for, not by what a receiver sends.
//
// Entries must be trivial records (plain data, copied with memcpy). The
// slots come from malloc and go back with reset(); the record has no
// destructor, so that it can live in a constant-initialised global. Not
// thread-safe: its owner locks.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

template <typename T>
class GrowingQueue {
  // Trivially copyable is what memcpy needs; the platform's C++ headers have
  // no <type_traits>, and GCC 4.7 no built-in for it: __is_trivial, which
  // both compilers have, asks a little more (a trivial default constructor).
  static_assert(__is_trivial(T), "entries are moved with memcpy");

 public:
  // Slots of the first allocation.
  static constexpr uint32_t kFirstCapacity = 8;

  // Appends a copy of `value`. Returns true; false when the slots are full
  // and no larger array can be had (the queue is unchanged then).
  bool push(const T& value) {
    if (count_ == capacity_ && !grow()) return false;
    slots_[(head_ + count_) % capacity_] = value;
    ++count_;
    return true;
  }

  // The oldest entry, or null when the queue is empty.
  const T* front() const { return count_ == 0 ? nullptr : &slots_[head_]; }

  // Removes the oldest entry into *out and returns true; returns false and
  // leaves *out alone when the queue is empty.
  bool pop(T* out) {
    if (count_ == 0) return false;
    *out = slots_[head_];
    head_ = (head_ + 1) % capacity_;
    --count_;
    return true;
  }

  uint32_t size() const { return count_; }
  uint32_t capacity() const { return capacity_; }

  // Drops every entry and frees the slots.
  void reset() {
    free(slots_);
    slots_ = nullptr;
    capacity_ = head_ = count_ = 0;
  }

 private:
  // Moves the entries, oldest first, into an array twice as large.
  bool grow() {
    const uint32_t limit = static_cast<uint32_t>(UINT32_MAX / 2 / sizeof(T));
    if (capacity_ > limit) return false;
    const uint32_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
    T* slots = static_cast<T*>(malloc(static_cast<size_t>(capacity) * sizeof(T)));
    if (!slots) return false;
    // The entries from head_ to the array's end, then those wrapped to its start.
    const uint32_t first = capacity_ - head_ < count_ ? capacity_ - head_ : count_;
    if (count_ > 0) {
      memcpy(slots, slots_ + head_, first * sizeof(T));
      memcpy(slots + first, slots_, (count_ - first) * sizeof(T));
    }
    free(slots_);
    slots_ = slots;
    capacity_ = capacity;
    head_ = 0;
    return true;
  }

  T* slots_ = nullptr;
  uint32_t capacity_ = 0;  // slots allocated; 0 while none are
  uint32_t head_ = 0;      // slot of the oldest entry
  uint32_t count_ = 0;     // entries held
};
