// Watches this process's write(2) calls to one file and measures how many of
// them overlap in time.
//
// The test program itself defines write (exported from the executable), so
// it comes before every library, the module under test included. While a
// probe is active, each write to a file whose real path ends with the
// probe's suffix is held for a while before it goes on, which makes any
// overlap between threads all but certain to show.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace lights_test {

class WriteOverlapProbe {
 public:
  // Starts watching writes to files whose path ends with `suffix`, holding
  // each for `hold`. One probe at a time.
  WriteOverlapProbe(std::string suffix, std::chrono::microseconds hold);
  ~WriteOverlapProbe();
  WriteOverlapProbe(const WriteOverlapProbe&) = delete;
  WriteOverlapProbe& operator=(const WriteOverlapProbe&) = delete;

  // Writes seen so far, and the most that were under way at one time.
  int writes() const { return writes_.load(); }
  int maxInFlight() const { return max_in_flight_.load(); }

  // Used by the interposed write: true when `fd` is a watched file.
  bool watches(int fd) const;
  void begin();
  void end();
  std::chrono::microseconds hold() const { return hold_; }

 private:
  std::string suffix_;
  std::chrono::microseconds hold_;
  std::atomic<int> writes_{0};
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

}  // namespace lights_test
