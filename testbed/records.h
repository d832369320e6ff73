// The files through which the preload shim and the Board share state.
//
// Every process on the board (the test itself, the tools it runs, the
// programs kestrel-sim runs) loads the shim, so the state of the simulated
// kernel lives in files of the bench directory, appended to under an
// exclusive lock, one record per line, fields separated by tabs. Text
// fields are percent-encoded (bytes outside '!'..'~' and '%' as %XX), so
// NULs, tabs and newlines survive.
//
// Header-only and free of the C++ library: the shim includes it too.
#pragma once

#include <cstddef>

namespace testbed::records {

// Directory of the records, relative to the bench root.
constexpr char kDir[] = "/board";
// init_module / delete_module calls:
//   "load\t<name>\t<params>\t<image bytes>\t<result>\t<errno>"
//   "unload\t<name>\t<flags>\t<result>\t<errno>"
//   "present\t<name>" (loaded before anything ran; not a call)
constexpr char kModules[] = "/board/modules.log";
// Refusals set by the Board: "load\t<name>\t<errno>" / "unload\t<name>\t<errno>".
constexpr char kRefusals[] = "/board/refusals";
// Attribute writes: "<path>\t<value>".
constexpr char kAttributes[] = "/board/attributes.log";
// Where /system is served from, relative to the bench root.
constexpr char kSystemDir[] = "/system";
// The PWM controller's sysfs directory and attributes, created while the
// module "pwm_ctrl" (built from pwm-ctrl.ko) is loaded.
constexpr char kPwmModule[] = "pwm_ctrl";
constexpr char kPwmDir[] = "/sys/devices/platform/pwm-ctrl";
constexpr const char* kPwmAttributes[] = {"freq0", "enable0", "duty0"};
constexpr char kPwmInitialValue[] = "0\n";
// Removed input devices: one file per evdev node, named "<major>:<minor>",
// holding kQueuedMark when events were left unread at the removal.
constexpr char kRemovedInputs[] = "/board/removed-input";
constexpr char kQueuedMark[] = "queued";
// evdev's per-open queues. An open of an evdev node asks the board for a
// queue of its own with kEvdevQueueRequest on umockdev's descriptor; the
// result is the queue's number, and the queue is the FIFO named by that
// number in kEvdevQueues, which the opener opens for reading and unlinks.
// The request's type is no driver's ('k' is unused by evdev and the ttys).
constexpr char kEvdevQueues[] = "/board/evdev-queues";
constexpr unsigned long kEvdevQueueRequest = (0u << 30) | ('k' << 8) | 0x01;  // _IO('k', 1)
// The marker that names a module inside an image, as in its modinfo.
constexpr char kNameTag[] = "name=";

// Percent-encodes `n` bytes of `in` into `out` (capacity `cap`, always
// terminated). Returns the encoded length, or `cap` when it did not fit.
inline size_t encode(const char* in, size_t n, char* out, size_t cap) {
  static const char hex[] = "0123456789ABCDEF";
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    const bool plain = c >= '!' && c <= '~' && c != '%';
    const size_t need = plain ? 1 : 3;
    if (o + need >= cap) {
      if (cap > 0) out[cap - 1] = '\0';
      return cap;
    }
    if (plain) {
      out[o++] = static_cast<char>(c);
    } else {
      out[o++] = '%';
      out[o++] = hex[c >> 4];
      out[o++] = hex[c & 15];
    }
  }
  if (cap > 0) out[o] = '\0';
  return o;
}

}  // namespace testbed::records
