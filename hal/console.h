// Where kestrel-hal writes: events on standard output, one whole line at a
// time from any thread, and its own complaints on standard error.
#pragma once

#include "hal/text.h"

namespace kestrel_hal {

// Writes `line` and a newline to standard output and flushes, so that a
// reader of a pipe sees each event as it happens. Lines from several threads
// never interleave. Safe to call from any thread. Returns false, writing
// nothing, once standard output has failed or its reader has gone, or when
// the line could not be made whole (no memory).
bool emit(const Text& line);
bool emit(const char* line);

// Writes "kestrel-hal: " + `message` and a newline to standard error.
void complain(const Text& message);
void complain(const char* message);

// What became of standard output.
enum class OutputState {
  Open,
  Closed,  // its reader went away (EPIPE): the run ends quietly
  Failed,  // a write failed otherwise (a full disk): said once, exit status 1
};
OutputState outputState();

// While alive, `onEnd(context)` is called once, on the thread whose write
// found it, when standard output is closed or fails (at once, when that
// happened before), so that a run can stop. It must not write to standard
// output.
class OutputWatch {
 public:
  OutputWatch(void (*onEnd)(void* context), void* context);
  ~OutputWatch();
  OutputWatch(const OutputWatch&) = delete;
  OutputWatch& operator=(const OutputWatch&) = delete;
};

// At the end of the program: flushes standard output and returns the exit
// status, 1 when standard output failed (saying so, once), else `status`.
int finishOutput(int status);

}  // namespace kestrel_hal
