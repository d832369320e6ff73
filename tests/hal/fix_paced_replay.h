// Replays a receiver's capture into kestrel-hal on the simulated board at
// the pace the program takes it: one burst per fix, as the receiver sent
// it, each once the fix before it is out on the program's standard output
// (text, --json or --gpsd-json all print the fix's time as ...T03:07:19.000Z
// or 03:07:19.000). A receiver sends one burst a second; a module whose host
// falls further behind than its queue of undelivered fixes drops the
// oldest, so a replay paced by the clock would test the machine's load.
#ifndef KESTREL_TESTS_HAL_FIX_PACED_REPLAY_H
#define KESTREL_TESTS_HAL_FIX_PACED_REPLAY_H

#include <stdio.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "testbed/nmea_capture.h"
#include "testbed/testbed.h"

namespace hal_test {

// Writes each burst of `capture` to the board's GPS terminal in pieces of at
// most `pieceBytes` (cutting lines anywhere), then waits for its fix.
inline void replayFixByFix(testbed::Board& board, testbed::Process& hal, const std::string& capture,
                           size_t pieceBytes = 0) {
  for (const testbed::NmeaBurst& burst : testbed::splitCapture(capture)) {
    const size_t piece = pieceBytes == 0 ? burst.bytes.size() : pieceBytes;
    for (size_t at = 0; at < burst.bytes.size(); at += piece) {
      ASSERT_TRUE(board.terminal().write(burst.bytes.substr(at, piece)));
    }
    const long long ms = testbed::sentenceTimeMs(burst.bytes.substr(0, burst.bytes.find('\n')));
    ASSERT_GE(ms, 0) << burst.bytes;
    char time[32];
    snprintf(time, sizeof time, "%02lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
             ms % 1000);
    ASSERT_TRUE(hal.waitForOutput(time, std::chrono::seconds(20))) << time << "\n" << hal.out();
  }
}

}  // namespace hal_test

#endif  // KESTREL_TESTS_HAL_FIX_PACED_REPLAY_H
