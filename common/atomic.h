// A value that several threads read and write without a lock.
#pragma once

namespace kestrel {

// Holds one value of a scalar type (an integer, a bool, an enumeration or a
// pointer) that is read and written whole, each access sequentially
// consistent, as std::atomic's by default. The board's C++ headers have no
// <atomic>; this uses the compilers' __atomic built-ins (GCC 4.7 and later,
// clang), which the compiler turns into the processor's own instructions.
// A type the processor cannot access atomically is refused at compile time:
// the built-ins would call a helper library the board does not have.
//
// Has no destructor and a constant constructor, so a global one needs no
// start-up code. Neither copied nor moved: the value is shared in place.
template <typename T>
class Atomic {
  static_assert(__atomic_always_lock_free(sizeof(T), 0),
                "Atomic<T> needs a type the processor reads and writes atomically");

 public:
  constexpr explicit Atomic(T value) : value_(value) {}
  Atomic(const Atomic&) = delete;
  Atomic& operator=(const Atomic&) = delete;

  T load() const { return __atomic_load_n(&value_, __ATOMIC_SEQ_CST); }
  void store(T value) { __atomic_store_n(&value_, value, __ATOMIC_SEQ_CST); }
  // Stores `desired` when the value is `expected`; true when it did.
  bool compareExchange(T expected, T desired) {
    return __atomic_compare_exchange_n(&value_, &expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
  }
  // Adds `delta` (integers only); returns the value before.
  T fetchAdd(T delta) { return __atomic_fetch_add(&value_, delta, __ATOMIC_SEQ_CST); }

 private:
  T value_;
};

}  // namespace kestrel
