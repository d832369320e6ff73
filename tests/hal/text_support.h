// kestrel-hal's Text and List as the tests read them: as std::string and
// std::vector, and printed as text in gtest's messages.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "hal/text.h"

namespace kestrel_hal {

inline std::ostream& operator<<(std::ostream& out, const Text& text) {
  return out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace kestrel_hal

namespace hal_test {

inline std::string str(const kestrel_hal::Text& text) { return std::string(text.data(), text.size()); }

template <typename T>
std::vector<T> vec(const kestrel_hal::List<T>& list) {
  return std::vector<T>(list.begin(), list.end());
}

inline std::vector<std::string> strings(const kestrel_hal::List<const char*>& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace hal_test
