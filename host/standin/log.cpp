// The platform log, printed in logcat's "threadtime" form on standard error.
#include <stdarg.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "host/log.h"
#include "host/standin/standin.h"

namespace {

// The platform formats each message into a buffer of this size.
constexpr size_t kMessageBytes = 1024;

std::mutex g_mutex;  // guards both below and the order of lines on stderr
int g_min_priority = ANDROID_LOG_VERBOSE;
standin::LogSink g_sink;

char priority_letter(int prio) {
  static const char kLetters[] = "??VDIWEFS";
  return prio >= 0 && prio <= ANDROID_LOG_SILENT ? kLetters[prio] : '?';
}

void print_line(int prio, const char* tag, const char* text, size_t len) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%m-%d %H:%M:%S", &local);
  fprintf(stderr, "%s.%03ld %5d %5d %c %-8s: %.*s\n", stamp, static_cast<long>(now.tv_usec / 1000),
          static_cast<int>(getpid()), static_cast<int>(gettid()), priority_letter(prio), tag,
          static_cast<int>(len), text);
}

}  // namespace

extern "C" KESTREL_EXPORT int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  char msg[kMessageBytes];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(msg, sizeof msg, fmt ? fmt : "", ap);
  va_end(ap);
  if (n < 0) return -1;
  if (!tag) tag = "";

  std::string text(msg);
  while (!text.empty() && text.back() == '\n') text.pop_back();

  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_sink) g_sink(standin::LogLine{prio, tag, text});
  if (prio < g_min_priority) return 0;
  // A message of several lines is shown as logcat shows it: one prefix each.
  size_t start = 0;
  do {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    print_line(prio, tag, text.data() + start, end - start);
    start = end + 1;
  } while (start < text.size());
  return static_cast<int>(text.size()) + 1;
}

namespace standin {

void set_log_min_priority(int priority) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_min_priority = priority;
}

void set_log_sink(LogSink sink) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sink = std::move(sink);
}

}  // namespace standin
