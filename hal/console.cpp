#include "hal/console.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "common/mutex_lock.h"

namespace kestrel_hal {
namespace {

// One line at a time on standard output; guards the state and watch below.
pthread_mutex_t g_output_mutex = PTHREAD_MUTEX_INITIALIZER;
OutputState g_state = OutputState::Open;
void (*g_on_end)(void*) = nullptr;
void* g_on_end_context = nullptr;

// Records that a write failed with `error`, says so unless the reader just
// went away, and tells the watch. Called with the mutex held.
void outputEnded(int error) {
  if (g_state != OutputState::Open) return;
  if (error == EPIPE) {
    g_state = OutputState::Closed;
  } else {
    g_state = OutputState::Failed;
    fprintf(stderr, "kestrel-hal: cannot write to standard output: %s\n", strerror(error));
  }
  if (g_on_end) g_on_end(g_on_end_context);
}

}  // namespace

bool emit(const Text& line) {
  if (line.failed()) return false;
  kestrel::MutexLock lock(&g_output_mutex);
  if (g_state != OutputState::Open) return false;
  if (fwrite(line.data(), 1, line.size(), stdout) != line.size() || fputc('\n', stdout) == EOF ||
      fflush(stdout) != 0) {
    outputEnded(errno);
    return false;
  }
  return true;
}

bool emit(const char* line) { return emit(Text(line)); }

void complain(const char* message) { fprintf(stderr, "kestrel-hal: %s\n", message); }
void complain(const Text& message) { complain(message.c_str()); }

OutputState outputState() {
  kestrel::MutexLock lock(&g_output_mutex);
  return g_state;
}

OutputWatch::OutputWatch(void (*onEnd)(void*), void* context) {
  kestrel::MutexLock lock(&g_output_mutex);
  g_on_end = onEnd;
  g_on_end_context = context;
  if (g_state != OutputState::Open && g_on_end) g_on_end(g_on_end_context);
}

OutputWatch::~OutputWatch() {
  kestrel::MutexLock lock(&g_output_mutex);
  g_on_end = nullptr;
  g_on_end_context = nullptr;
}

int finishOutput(int status) {
  kestrel::MutexLock lock(&g_output_mutex);
  if (g_state == OutputState::Open && (fflush(stdout) != 0 || ferror(stdout))) {
    outputEnded(errno != 0 ? errno : EIO);
  }
  return g_state == OutputState::Failed ? 1 : status;
}

}  // namespace kestrel_hal
