// Feeds the recorded captures to the reader as the reader thread does, in
// reads of 512 bytes through nmea_reader_feed (and, for comparison, one byte
// at a time through nmea_reader_addc, as a host feeding text by hand), and
// counts every heap allocation made meanwhile.
//
//   cmake -S . -B build/bench -G Ninja -DKESTREL_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench --target nmea_reader_bench
//   build/bench/bench/gps/nmea_reader_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "gps/nmea_reader.h"
#include "host/log.h"
#include "host/standin/standin.h"

// Every allocation in the process goes through these, the module's included.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* p, size_t size);
extern "C" void __libc_free(void* p);

namespace {
std::atomic<uint64_t> g_allocations{0};
}

extern "C" void* malloc(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
extern "C" void free(void* p) { __libc_free(p); }

void* operator new(size_t size) {
  if (void* p = malloc(size ? size : 1)) return p;
  std::abort();  // the benchmark never runs out of memory; nothing may throw
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

namespace {

uint64_t g_posts = 0;
void countPost(int) { ++g_posts; }

void onLocation(GpsLocation*) {}
void onSvStatus(GpsSvStatus*) {}
void onNmea(GpsUtcTime, const char*, int) {}

// The four captures, concatenated. With only_known, just the lines of the six
// decoded sentence types, which decode without a log line; otherwise every
// line, comments and other sentences included (each of those logs one debug
// line through the host's log).
std::string captures(bool only_known) {
  std::string all;
  for (const char* name : {"bu353s4.log", "GPSmap-76S.log", "bu353-glonass.log", "sirfstarv-nmea.log"}) {
    std::ifstream in(std::string(NMEA_DATA_DIR) + "/" + name, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot open capture %s\n", name);
      std::exit(1);
    }
    for (std::string line; std::getline(in, line);) {
      const std::string type = line.size() > 6 ? line.substr(3, 3) : "";
      const bool known = line[0] == '$' && (type == "GGA" || type == "GSA" || type == "GLL" ||
                                            type == "RMC" || type == "GSV" || type == "VTG");
      if (!only_known || known) all += line + "\n";
    }
  }
  return all;
}

// The reader thread reads up to this many bytes at a time.
constexpr size_t kReadChunkBytes = 512;

enum class Feed { kReads, kBytes };

void feedCaptures(benchmark::State& state, bool only_known, Feed feed) {
  standin::set_log_min_priority(ANDROID_LOG_SILENT);  // measure decoding, not the terminal
  const std::string stream = captures(only_known);
  size_t lines = 0;
  for (char c : stream) lines += c == '\n';

  static nmea_reader reader;
  nmea_reader_init(&reader);
  reader.post_request = countPost;
  GpsCallbacks cb{};
  cb.size = sizeof cb;
  cb.location_cb = onLocation;
  cb.sv_status_cb = onSvStatus;
  cb.nmea_cb = onNmea;
  nmea_reader_set_callbacks(&reader, &cb);

  g_posts = 0;
  const uint64_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    if (feed == Feed::kReads) {
      for (size_t at = 0; at < stream.size(); at += kReadChunkBytes)
        nmea_reader_feed(&reader, stream.data() + at, std::min(kReadChunkBytes, stream.size() - at));
    } else {
      for (char c : stream) nmea_reader_addc(&reader, static_cast<unsigned char>(c));
    }
    benchmark::DoNotOptimize(reader.fix);
  }
  const uint64_t allocations = g_allocations.load() - allocations_before;
  const double iterations = static_cast<double>(state.iterations());

  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  // Shown in seconds with an SI prefix: "6.3ns" is 6.3 ns per byte.
  state.counters["time_per_byte"] = benchmark::Counter(static_cast<double>(stream.size()),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
  state.counters["sentences_per_s"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["allocs_per_line"] = static_cast<double>(allocations) / (iterations * lines);
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["posts_per_line"] = static_cast<double>(g_posts) / (iterations * lines);
}

void BM_DecodeKnownSentences(benchmark::State& state) { feedCaptures(state, true, Feed::kReads); }
void BM_DecodeWholeCaptures(benchmark::State& state) { feedCaptures(state, false, Feed::kReads); }
void BM_DecodeWholeCapturesByteByByte(benchmark::State& state) { feedCaptures(state, false, Feed::kBytes); }

BENCHMARK(BM_DecodeKnownSentences);
BENCHMARK(BM_DecodeWholeCaptures);
BENCHMARK(BM_DecodeWholeCapturesByteByByte);

}  // namespace

BENCHMARK_MAIN();
