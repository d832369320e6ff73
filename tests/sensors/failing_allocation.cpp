#include "tests/sensors/failing_allocation.h"

#include <link.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

// The C library's allocation under its own name, so that the malloc below
// can hand on without looking itself up (a lookup may allocate).
extern "C" void* __libc_malloc(size_t size);

namespace {

// The module's address range; empty while nothing is armed.
std::atomic<uintptr_t> g_begin{0};
std::atomic<uintptr_t> g_end{0};
// The allocation to fail, and the module's allocations since arming.
std::atomic<int> g_nth{0};
std::atomic<int> g_seen{0};

struct Range {
  uintptr_t address;
  uintptr_t begin;
  uintptr_t end;
};

// dl_iterate_phdr callback: the loaded segments' span of the object that
// holds range->address.
int findObject(struct dl_phdr_info* info, size_t, void* data) {
  auto* range = static_cast<Range*>(data);
  uintptr_t begin = UINTPTR_MAX;
  uintptr_t end = 0;
  bool holds = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const uintptr_t first = info->dlpi_addr + ph.p_vaddr;
    const uintptr_t last = first + ph.p_memsz;
    if (first < begin) begin = first;
    if (last > end) end = last;
    if (range->address >= first && range->address < last) holds = true;
  }
  if (!holds) return 0;
  range->begin = begin;
  range->end = end;
  return 1;
}

}  // namespace

namespace sensors_test {

bool failModuleAllocation(const void* addressInModule, int nth) {
  Range range{reinterpret_cast<uintptr_t>(addressInModule), 0, 0};
  if (dl_iterate_phdr(findObject, &range) == 0) return false;
  g_end = 0;
  g_seen = 0;
  g_nth = nth;
  g_begin = range.begin;
  g_end = range.end;
  return true;
}

bool stopFailingAllocations() {
  g_end = 0;
  g_begin = 0;
  return g_seen.load() >= g_nth.load();
}

}  // namespace sensors_test

extern "C" __attribute__((visibility("default"))) void* malloc(size_t size) {
  const uintptr_t end = g_end.load(std::memory_order_acquire);
  if (end != 0) {
    const uintptr_t caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    if (caller >= g_begin.load(std::memory_order_relaxed) && caller < end &&
        ++g_seen == g_nth.load(std::memory_order_relaxed)) {
      return nullptr;
    }
  }
  return __libc_malloc(size);
}
