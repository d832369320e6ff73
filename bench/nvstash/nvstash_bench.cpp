// Store and dump of a full image by the shipped i2c-nvstash on the simulated
// 24C256. The counter "cycle_ratio" is the wall time of one run divided by
// the sum of the write cycles of the image itself (511 data blocks and the
// inode: 512 writes x 5 ms): what acknowledge polling adds beyond the
// device's own time shows above 1. The store also writes the inode as empty
// before the data, one cycle more: 1/512 of that sum, about 0.002.
// "tool_cpu_ms" is the processor time the tool itself used per run.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include "testbed/testbed.h"
#include "tests/nvstash/tool_process.h"

namespace {

constexpr int kBus = 1;
constexpr size_t kDataBytes = 32704;
constexpr size_t kDeviceBytes = 32768;
constexpr std::chrono::microseconds kWriteCycle{5000};
// Data blocks and the inode (the empty inode written first not counted).
constexpr int kWrites = 512;
constexpr double kCycleSumSeconds = kWrites * 0.005;

const std::vector<std::string> kStore{"-w", "-f", "/dev/i2c-1", "0x50"};
const std::vector<std::string> kDump{"-force", "-f", "/dev/i2c-1", "0x50"};

std::string image() {
  std::string data(kDataBytes, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
  return data;
}

// Processor time of the programs this process has run and reaped.
double childCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string tool() { return testbed::Board::systemPath("bin/i2c-nvstash"); }

// Runs `args` once per iteration and reports the ratio to the cycle sum.
void runTimed(benchmark::State& state, testbed::Board& board, const std::vector<std::string>& args,
              const nvstash_test::ToolOptions& options, size_t expectedOutput) {
  double seconds = 0;
  const double cpu_before = childCpuSeconds();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const nvstash_test::ToolResult r = nvstash_test::runTool(tool(), args, options);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.status != 0 || r.out.size() != expectedOutput) {
      state.SkipWithError(("run failed: " + r.err).c_str());
      break;
    }
  }
  (void)board;
  const double runs = static_cast<double>(state.iterations());
  state.counters["cycle_ratio"] = seconds / (runs * kCycleSumSeconds);
  state.counters["tool_cpu_ms"] = (childCpuSeconds() - cpu_before) * 1000 / runs;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataBytes));
}

void BM_StoreFullImage(benchmark::State& state) {
  testbed::Board board;
  board.eeprom(kBus).eepromWriteCycle(std::chrono::microseconds(state.range(0)));
  nvstash_test::ToolOptions options;
  options.stdinText = image();
  runTimed(state, board, kStore, options, 0);
}

void BM_DumpFullImage(benchmark::State& state) {
  testbed::Board board;
  board.eeprom(kBus).eepromWriteCycle(kWriteCycle);
  testbed::Bytes all(kDeviceBytes, 0);
  all[4] = kDataBytes & 0xff;
  all[5] = kDataBytes >> 8;
  const std::string data = image();
  std::copy(data.begin(), data.end(), all.begin() + 64);
  board.fillEeprom(kBus, all);
  runTimed(state, board, kDump, {}, kDataBytes);
}

}  // namespace

// The write cycle in microseconds: the device's 5 ms, and none at all (the
// tool's own cost: process start, transfers through the simulated adapter).
BENCHMARK(BM_StoreFullImage)->Arg(5000)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DumpFullImage)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
