// Text that grows as it is written, and lists that grow as they are filled:
// what kestrel-hal builds its lines, messages and option lists in. Written
// in the board's dialect (the platform has no <string> or <vector>): the
// memory comes from malloc, and a Text that could not grow keeps what it
// had and says so (failed()), so that a line is never written half made.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace kestrel_hal {

class Text {
 public:
  Text() : data_(nullptr), size_(0), capacity_(0), failed_(false) {}
  explicit Text(const char* text) : Text() { append(text); }
  Text(const char* text, size_t length) : Text() { append(text, length); }
  ~Text() { free(data_); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  // Moving hands the buffer over (the board's <utility> has no std::move:
  // a function returning a Text moves it out, and take() does it by hand).
  Text(Text&& other) noexcept;
  Text& operator=(Text&& other) noexcept;
  // This text, leaving this one empty.
  Text take() { return static_cast<Text&&>(*this); }

  Text& append(const char* text) { return text ? append(text, strlen(text)) : *this; }
  Text& append(const char* text, size_t length);
  Text& append(const Text& text) { return append(text.data(), text.size()); }
  Text& append(char c) { return append(&c, 1); }
  Text& appendf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  Text& appendv(const char* format, va_list args);
  // Decimal, as printf's %lld and %llu would write it.
  Text& appendInt(int64_t value);
  Text& appendUnsigned(uint64_t value);

  // Always terminated: "" when empty.
  const char* c_str() const { return data_ ? data_ : ""; }
  const char* data() const { return c_str(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char back() const { return size_ ? data_[size_ - 1] : '\0'; }
  void clear() { truncate(0); }
  void truncate(size_t size);
  // True when an append could not get the memory it needed (what was
  // appended before it is kept whole).
  bool failed() const { return failed_; }
  bool equals(const char* text) const { return strcmp(c_str(), text) == 0; }
  bool startsWith(const char* prefix) const {
    return strncmp(c_str(), prefix, strlen(prefix)) == 0;
  }

 private:
  bool reserve(size_t size);

  char* data_;
  size_t size_;
  size_t capacity_;
  bool failed_;
};

// A formatted Text, as printf would write it.
Text format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A list of plain values (numbers, pointers, records of them) that grows as
// it is filled. Plain values only: they are moved about with memcpy.
template <typename T>
class List {
 public:
  List() : items_(nullptr), size_(0), capacity_(0) {}
  ~List() { free(items_); }
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  List(List&& other) noexcept : items_(other.items_), size_(other.size_), capacity_(other.capacity_) {
    other.items_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  List& operator=(List&& other) noexcept {
    if (this != &other) {
      free(items_);
      items_ = other.items_;
      size_ = other.size_;
      capacity_ = other.capacity_;
      other.items_ = nullptr;
      other.size_ = other.capacity_ = 0;
    }
    return *this;
  }

  // False, with the list unchanged, when there is no memory for `item`.
  bool push(const T& item) {
    static_assert(__is_trivial(T), "List holds plain values only");
    if (size_ == capacity_) {
      const size_t capacity = capacity_ ? capacity_ * 2 : 8;
      void* grown = realloc(items_, capacity * sizeof(T));
      if (!grown) return false;
      items_ = static_cast<T*>(grown);
      capacity_ = capacity;
    }
    memcpy(&items_[size_++], &item, sizeof(T));
    return true;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](size_t i) const { return items_[i]; }
  T& operator[](size_t i) { return items_[i]; }
  const T* begin() const { return items_; }
  const T* end() const { return items_ + size_; }

 private:
  T* items_;
  size_t size_;
  size_t capacity_;
};

}  // namespace kestrel_hal

namespace kestrel_hal {
inline bool operator==(const Text& a, const char* b) { return a.equals(b); }
inline bool operator!=(const Text& a, const char* b) { return !a.equals(b); }
}  // namespace kestrel_hal
