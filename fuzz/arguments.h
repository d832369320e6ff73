// A command line made from fuzz input, for the targets that parse one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// Splits the input at NUL bytes into at most `most` arguments (a final
// argument needs no NUL after it).
inline std::vector<std::string> splitArguments(const uint8_t* data, size_t size, size_t most) {
  std::vector<std::string> args;
  std::string arg;
  for (size_t i = 0; i < size && args.size() < most; ++i) {
    if (data[i] == '\0') {
      args.push_back(arg);
      arg.clear();
    } else {
      arg += static_cast<char>(data[i]);
    }
  }
  if (!arg.empty() && args.size() < most) args.push_back(arg);
  return args;
}
