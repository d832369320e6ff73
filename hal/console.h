// Where kestrel-hal writes: events on standard output, one whole line at a
// time from any thread, and its own complaints on standard error.
#pragma once

#include <string>

namespace kestrel_hal {

// Writes `line` and a newline to standard output and flushes, so that a
// reader of a pipe sees each event as it happens. Lines from several threads
// never interleave. Safe to call from any thread.
void emit(const std::string& line);

// Writes "kestrel-hal: " + `message` and a newline to standard error.
void complain(const std::string& message);

}  // namespace kestrel_hal
