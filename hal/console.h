// Where kestrel-hal writes: events on standard output, one whole line at a
// time from any thread, and its own complaints on standard error.
#pragma once

#include <functional>
#include <string>

namespace kestrel_hal {

// Writes `line` and a newline to standard output and flushes, so that a
// reader of a pipe sees each event as it happens. Lines from several threads
// never interleave. Safe to call from any thread. Returns false, writing
// nothing, once standard output has failed or its reader has gone.
bool emit(const std::string& line);

// Writes "kestrel-hal: " + `message` and a newline to standard error.
void complain(const std::string& message);

// What became of standard output.
enum class OutputState {
  Open,
  Closed,  // its reader went away (EPIPE): the run ends quietly
  Failed,  // a write failed otherwise (a full disk): said once, exit status 1
};
OutputState outputState();

// While alive, `onEnd` is called once, on the thread whose write found it,
// when standard output is closed or fails (at once, when that happened
// before), so that a run can stop. It must not write to standard output.
class OutputWatch {
 public:
  explicit OutputWatch(std::function<void()> onEnd);
  ~OutputWatch();
  OutputWatch(const OutputWatch&) = delete;
  OutputWatch& operator=(const OutputWatch&) = delete;
};

// At the end of the program: flushes standard output and returns the exit
// status, 1 when standard output failed (saying so, once), else `status`.
int finishOutput(int status);

}  // namespace kestrel_hal
