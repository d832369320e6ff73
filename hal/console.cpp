#include "hal/console.h"

#include <cstdio>
#include <mutex>

namespace kestrel_hal {
namespace {

std::mutex g_output_mutex;  // one line at a time on standard output

}  // namespace

void emit(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_output_mutex);
  fwrite(line.data(), 1, line.size(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

void complain(const std::string& message) {
  fprintf(stderr, "kestrel-hal: %s\n", message.c_str());
}

}  // namespace kestrel_hal
