// evdev's description requests on the simulated input devices: what
// evtest, evemu and libevdev ask before they read events (event types and
// codes, axis ranges, properties, key/LED/switch state) and the exclusive
// grab. Every simulated input device describes itself as the board's
// accelerometer: EV_SYN and EV_ABS with ABS_X, ABS_Y and ABS_Z.
#pragma once

#include <linux/input.h>
#include <umockdev.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testbed {

// The accelerometer's axes: counts of 1/256 g up to two standard gravities
// either way, the sensors module's conversion and range. The resolution of
// an accelerometer's axis is given in units per g.
constexpr int kAccelAxes = 3;  // ABS_X, ABS_Y, ABS_Z
constexpr int32_t kAccelAxisMin = -512;
constexpr int32_t kAccelAxisMax = 512;
constexpr int32_t kAccelCountsPerG = 256;

// What evdev keeps of one device between requests. Guarded by the board's
// lock.
struct EvdevState {
  // The accelerometer's three axes with their ranges, every value 0; no grab.
  EvdevState();
  ~EvdevState();
  EvdevState(const EvdevState&) = delete;
  EvdevState& operator=(const EvdevState&) = delete;

  // The open descriptor that holds the grab: umockdev's client of that
  // descriptor, held weakly. umockdev drops the client when the descriptor
  // is closed (without telling its handler), which empties the reference:
  // the grab ends with the descriptor, as evdev's does.
  GWeakRef grab;
  // Each axis's value, range, fuzz, flat and resolution. The value is the
  // last one the driver reported (recorded by the input core when reported,
  // before any reader has read it); EVIOCSABS replaces the whole record.
  input_absinfo absinfo[ABS_CNT];
  // Whether an event passed since the last SYN_REPORT that passed.
  bool reportPending = false;
};

// The client whose descriptor holds the grab; null when none does. Only
// for comparing with clients known to live.
const void* grabHolder(EvdevState& state);

// Answers request `code` of `client` as evdev answers it for the
// accelerometer, for every request but EVIOCGNAME, EVIOCGVERSION and
// EVIOCGID. Returns the request's result (>= 0) with *error = 0, or -1
// with *error set (EINVAL for a request evdev does not know, as evdev
// does). Call it with the board's lock held, on umockdev's thread.
long answerEvdevRequest(EvdevState& state, UMockdevIoctlClient* client, unsigned long code,
                        int* error);

// The driver reported `events`; leaves in it what the kernel's input core
// passes on to evdev, as its filter does:
// - an axis value is smoothed towards the axis's last value when it lies
//   within the axis's fuzz (EVIOCSABS sets one; the driver sets none), and
//   dropped when it then equals the last value; what passes becomes the
//   value EVIOCGABS answers;
// - a SYN_REPORT with nothing passed before it since the last one is
//   dropped.
// SYN_DROPPED, which evdev itself queues after an overflow, passes as it
// is. Call it with the board's lock held.
void filterEvdevEvents(EvdevState& state, std::vector<input_event>& events);

}  // namespace testbed
