#include "hal/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace kestrel_hal {
namespace {

// One line at a time on standard output; guards the state and watch below.
std::mutex g_output_mutex;
OutputState g_state = OutputState::Open;
std::function<void()> g_on_end;

// Records that a write failed with `error`, says so unless the reader just
// went away, and tells the watch. Called with the mutex held.
void outputEnded(int error) {
  if (g_state != OutputState::Open) return;
  if (error == EPIPE) {
    g_state = OutputState::Closed;
  } else {
    g_state = OutputState::Failed;
    complain(std::string("cannot write to standard output: ") + strerror(error));
  }
  if (g_on_end) g_on_end();
}

}  // namespace

bool emit(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_output_mutex);
  if (g_state != OutputState::Open) return false;
  if (fwrite(line.data(), 1, line.size(), stdout) != line.size() || fputc('\n', stdout) == EOF ||
      fflush(stdout) != 0) {
    outputEnded(errno);
    return false;
  }
  return true;
}

void complain(const std::string& message) {
  fprintf(stderr, "kestrel-hal: %s\n", message.c_str());
}

OutputState outputState() {
  std::lock_guard<std::mutex> lock(g_output_mutex);
  return g_state;
}

OutputWatch::OutputWatch(std::function<void()> onEnd) {
  std::lock_guard<std::mutex> lock(g_output_mutex);
  g_on_end = std::move(onEnd);
  if (g_state != OutputState::Open && g_on_end) g_on_end();
}

OutputWatch::~OutputWatch() {
  std::lock_guard<std::mutex> lock(g_output_mutex);
  g_on_end = nullptr;
}

int finishOutput(int status) {
  std::lock_guard<std::mutex> lock(g_output_mutex);
  if (g_state == OutputState::Open && (fflush(stdout) != 0 || ferror(stdout))) {
    outputEnded(errno != 0 ? errno : EIO);
  }
  return g_state == OutputState::Failed ? 1 : status;
}

}  // namespace kestrel_hal
