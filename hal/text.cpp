/*
 * Keeps growing text in one malloc buffer that stays NUL-terminated. Both append() and appendv()
 * ask reserve() for room before writing, so a failed allocation leaves the earlier text as it was
 * and sets a flag that later appends do not clear.
 */
#include "hal/text.h"

#include <inttypes.h>
#include <stdio.h>

namespace kestrel_hal {

Text::Text(Text&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_), failed_(other.failed_) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.capacity_ = 0;
  other.failed_ = false;
}

Text& Text::operator=(Text&& other) noexcept {
  // Without this check a self-move would free the buffer it is about to keep.
  if (this != &other) {
    free(data_);
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    failed_ = other.failed_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
    other.failed_ = false;
  }
  return *this;
}

bool Text::reserve(size_t size) {
  // One more for the terminating NUL.
  if (size < capacity_) return true;
  // Doubles from 64 until the capacity exceeds size, so the NUL fits too: 63 stays at 64, while 64
  // gives 128.
  size_t capacity = capacity_ ? capacity_ : 64;
  while (capacity <= size) capacity *= 2;
  // Held apart from data_, because a failed realloc leaves the old block allocated and still owned
  // here.
  char* grown = static_cast<char*>(realloc(data_, capacity));
  if (!grown) {
    failed_ = true;
    return false;
  }
  data_ = grown;
  capacity_ = capacity;
  return true;
}

Text& Text::append(const char* text, size_t length) {
  if (length == 0 || !reserve(size_ + length)) return *this;
  memmove(data_ + size_, text, length);
  size_ += length;
  data_[size_] = '\0';
  return *this;
}

Text& Text::appendv(const char* format, va_list args) {
  // Measured first, then written whole: a line has no length limit.
  va_list again;
  // Measuring uses up args, so the writing pass needs its own copy.
  va_copy(again, args);
  const int n = vsnprintf(nullptr, 0, format, args);
  if (n > 0 && reserve(size_ + static_cast<size_t>(n))) {
    vsnprintf(data_ + size_, static_cast<size_t>(n) + 1, format, again);
    size_ += static_cast<size_t>(n);
  }
  va_end(again);
  return *this;
}

Text& Text::appendf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  appendv(format, args);
  va_end(args);
  return *this;
}

Text& Text::appendInt(int64_t value) { return appendf("%" PRId64, value); }
Text& Text::appendUnsigned(uint64_t value) { return appendf("%" PRIu64, value); }

void Text::truncate(size_t size) {
  // Only shrinks; an empty Text, whose data_ may be null, is not written to.
  if (size < size_) {
    size_ = size;
    data_[size_] = '\0';
  }
}

Text format(const char* format, ...) {
  Text text;
  va_list args;
  va_start(args, format);
  text.appendv(format, args);
  va_end(args);
  return text;
}

}  // namespace kestrel_hal
