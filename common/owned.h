// An object, an array or a C library resource with one owner, released when
// the owner goes.
#pragma once

namespace kestrel {

// How an Owned releases what it holds: `delete` for an object made by new,
// `delete[]` for an array. A C resource brings its own, a small struct whose
// call operator takes the pointer (fclose, closedir, free ...).
template <typename T>
struct DeleteObject {
  void operator()(T* p) const { delete p; }
};
template <typename T>
struct DeleteArray {
  void operator()(T* p) const { delete[] p; }
};

// Holds one pointer (or null) and releases it with `Release` on destruction
// or reset. Move-only: what it holds is never released twice nor left behind
// by a copy. The board's C++ headers have no <memory>, so no unique_ptr.
template <typename T, typename Release = DeleteObject<T>>
class Owned {
 public:
  Owned() : p_(nullptr) {}
  explicit Owned(T* p) : p_(p) {}
  ~Owned() { reset(); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : p_(other.release()) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  // The pointer held, or null.
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // Hands the pointer over without releasing it; returns it, or null.
  T* release() {
    T* const p = p_;
    p_ = nullptr;
    return p;
  }

  // Holds `p` instead, then releases what was held before, if anything.
  void reset(T* p = nullptr) {
    T* const old = p_;
    p_ = p;
    if (old) Release()(old);
  }

 private:
  T* p_;
};

// An array made by new[].
template <typename T>
using OwnedArray = Owned<T, DeleteArray<T>>;

}  // namespace kestrel
