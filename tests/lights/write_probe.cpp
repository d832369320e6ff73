/*
 * Replaces write for the whole process and counts overlapping calls to the watched file. The
 * replacement finds the active probe through a global pointer and brackets the delayed real write
 * with begin and end; other writes pass straight through.
 */
#include "tests/lights/write_probe.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <thread>

namespace lights_test {

namespace {

std::atomic<WriteOverlapProbe*> g_probe{nullptr};

}  // namespace

WriteOverlapProbe::WriteOverlapProbe(std::string suffix, std::chrono::microseconds hold)
    : suffix_(std::move(suffix)), hold_(hold) {
  g_probe.store(this);
}

// The replacement uses a plain pointer to the probe, so writing threads must be joined before it
// is destroyed.
WriteOverlapProbe::~WriteOverlapProbe() { g_probe.store(nullptr); }

bool WriteOverlapProbe::watches(int fd) const {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  // readlink adds no terminator, so the length comes from its result.
  const std::string path(target, static_cast<size_t>(n));
  return path.size() >= suffix_.size() &&
         path.compare(path.size() - suffix_.size(), suffix_.size(), suffix_) == 0;
}

void WriteOverlapProbe::begin() {
  writes_.fetch_add(1);
  const int now = in_flight_.fetch_add(1) + 1;
  int seen = max_in_flight_.load();
  // A failed exchange reloads seen, so the loop ends once the stored maximum is at least now.
  while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
  }
}

void WriteOverlapProbe::end() { in_flight_.fetch_sub(1); }

}  // namespace lights_test

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* buf, size_t n) {
  using WriteFn = ssize_t (*)(int, const void*, size_t);
  // Looks past this definition to the next one; calling write by name here would recurse.
  static const WriteFn next = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
  lights_test::WriteOverlapProbe* probe = lights_test::g_probe.load();
  if (!probe || !probe->watches(fd)) return next(fd, buf, n);
  probe->begin();
  std::this_thread::sleep_for(probe->hold());
  const ssize_t result = next(fd, buf, n);
  probe->end();
  return result;
}
