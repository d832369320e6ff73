// evdev's answers for the simulated accelerometer, request by request in
// the order evdev tells them apart: the fixed requests first, then those
// whose size the caller chooses, then the bitmaps and axes indexed by number.
#include "testbed/evdev_requests.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "testbed/ioctl_data.h"

namespace testbed {

namespace {

constexpr size_t kBitsPerLong = sizeof(unsigned long) * CHAR_BIT;

constexpr size_t longsFor(unsigned maxBit) { return (maxBit + kBitsPerLong) / kBitsPerLong; }

// A capability bitmap as evdev keeps it: unsigned longs, bit n of the map
// in long n / bits-per-long. Large enough for the longest one (keys).
struct Bitmap {
  unsigned long words[longsFor(KEY_MAX)] = {};
  unsigned maxBit = 0;

  explicit Bitmap(unsigned max) : maxBit(max) {}
  Bitmap& set(unsigned bit) {
    words[bit / kBitsPerLong] |= 1UL << (bit % kBitsPerLong);
    return *this;
  }
  size_t bytes() const { return longsFor(maxBit) * sizeof(unsigned long); }
};

// The request without its size field, as evdev matches the requests whose
// buffer size the caller picks.
constexpr unsigned long withoutSize(unsigned long code) {
  return code & ~(static_cast<unsigned long>(_IOC_SIZEMASK) << _IOC_SIZESHIFT);
}

// Copies `len` bytes to the client's buffer at the request's argument.
// Returns 0, or EFAULT when the buffer cannot be reached.
int copyOut(UMockdevIoctlClient* client, const void* from, size_t len) {
  if (len == 0) return 0;
  DataRef out(resolve(umockdev_ioctl_client_get_arg(client), 0, len));
  if (out.data == nullptr) return EFAULT;
  memcpy(out.data->data, from, len);
  return 0;
}

// Reads `len` bytes of the client's buffer at the request's argument.
int copyIn(UMockdevIoctlClient* client, void* to, size_t len) {
  if (len == 0) return 0;
  DataRef in(resolve(umockdev_ioctl_client_get_arg(client), 0, len));
  if (in.data == nullptr) return EFAULT;
  memcpy(to, in.data->data, len);
  return 0;
}

// evdev's bits_to_user: the whole map or as much as the buffer holds; the
// result is the number of bytes copied.
long bitsToUser(const Bitmap& bits, size_t size, UMockdevIoctlClient* client, int* error) {
  const size_t len = bits.bytes() < size ? bits.bytes() : size;
  if ((*error = copyOut(client, bits.words, len)) != 0) return -1;
  return static_cast<long>(len);
}

// The capability map of event type `type` (0: the types themselves).
// Returns false for a type evdev has no map for.
bool capabilities(unsigned type, Bitmap* out) {
  switch (type) {
    case 0:
      *out = Bitmap(EV_MAX);
      out->set(EV_SYN).set(EV_ABS);
      return true;
    case EV_ABS:
      *out = Bitmap(ABS_MAX);
      out->set(ABS_X).set(ABS_Y).set(ABS_Z);
      return true;
    case EV_KEY: *out = Bitmap(KEY_MAX); return true;
    case EV_REL: *out = Bitmap(REL_MAX); return true;
    case EV_MSC: *out = Bitmap(MSC_MAX); return true;
    case EV_LED: *out = Bitmap(LED_MAX); return true;
    case EV_SND: *out = Bitmap(SND_MAX); return true;
    case EV_FF: *out = Bitmap(FF_MAX); return true;
    case EV_SW: *out = Bitmap(SW_MAX); return true;
    default: return false;
  }
}

long grab(EvdevState& state, UMockdevIoctlClient* client, int* error) {
  const void* holder = grabHolder(state);
  if (scalarArgument(client) != 0) {
    // Held already, even by the asking descriptor: evdev refuses a second grab.
    if (holder != nullptr) {
      *error = EBUSY;
      return -1;
    }
    g_weak_ref_set(&state.grab, client);
    return 0;
  }
  if (holder != client) {
    *error = EINVAL;  // only the holder can release
    return -1;
  }
  g_weak_ref_set(&state.grab, nullptr);
  return 0;
}

}  // namespace

const void* grabHolder(EvdevState& state) {
  gpointer holder = g_weak_ref_get(&state.grab);
  if (holder != nullptr) g_object_unref(holder);
  return holder;
}

EvdevState::EvdevState() : absinfo() {
  g_weak_ref_init(&grab, nullptr);
  for (int axis = ABS_X; axis < ABS_X + kAccelAxes; ++axis) {
    absinfo[axis].minimum = kAccelAxisMin;
    absinfo[axis].maximum = kAccelAxisMax;
    absinfo[axis].resolution = kAccelCountsPerG;
  }
}

EvdevState::~EvdevState() { g_weak_ref_clear(&grab); }

long answerEvdevRequest(EvdevState& state, UMockdevIoctlClient* client, unsigned long code,
                        int* error) {
  *error = 0;
  auto fail = [error](int e) {
    *error = e;
    return -1L;
  };
  switch (code) {
    case EVIOCGREP:
    case EVIOCSREP:
    case EVIOCRMFF:
      return fail(ENOSYS);  // no autorepeat, no force feedback
    case EVIOCGEFFECTS: {
      const int none = 0;
      if ((*error = copyOut(client, &none, sizeof none)) != 0) return -1;
      return 0;
    }
    case EVIOCGRAB:
      return grab(state, client, error);
    default:
      break;
  }

  const size_t size = _IOC_SIZE(code);
  switch (withoutSize(code)) {
    case withoutSize(EVIOCGPROP(0)): {
      Bitmap properties(INPUT_PROP_MAX);
      properties.set(INPUT_PROP_ACCELEROMETER);
      return bitsToUser(properties, size, client, error);
    }
    case withoutSize(EVIOCGMTSLOTS(0)): {
      int32_t axis = 0;
      if ((*error = copyIn(client, &axis, sizeof axis)) != 0) return -1;
      return fail(EINVAL);  // no multi-touch slots
    }
    case withoutSize(EVIOCGKEY(0)):
      return bitsToUser(Bitmap(KEY_MAX), size, client, error);
    case withoutSize(EVIOCGLED(0)):
      return bitsToUser(Bitmap(LED_MAX), size, client, error);
    case withoutSize(EVIOCGSND(0)):
      return bitsToUser(Bitmap(SND_MAX), size, client, error);
    case withoutSize(EVIOCGSW(0)):
      return bitsToUser(Bitmap(SW_MAX), size, client, error);
    case withoutSize(EVIOCGPHYS(0)):
    case withoutSize(EVIOCGUNIQ(0)):
      return fail(ENOENT);  // the driver sets neither
    case withoutSize(EVIOCSFF):
      return fail(ENOSYS);
    default:
      break;
  }

  if (_IOC_TYPE(code) != 'E') return fail(EINVAL);
  const unsigned nr = _IOC_NR(code);
  if (_IOC_DIR(code) == _IOC_READ) {
    if ((nr & ~EV_MAX) == _IOC_NR(EVIOCGBIT(0, 0))) {
      Bitmap bits(0);
      if (!capabilities(nr & EV_MAX, &bits)) return fail(EINVAL);
      return bitsToUser(bits, size, client, error);
    }
    if ((nr & ~ABS_MAX) == _IOC_NR(EVIOCGABS(0))) {
      const input_absinfo& info = state.absinfo[nr & ABS_MAX];
      const size_t len = size < sizeof info ? size : sizeof info;
      if ((*error = copyOut(client, &info, len)) != 0) return -1;
      return 0;
    }
  }
  if (_IOC_DIR(code) == _IOC_WRITE && (nr & ~ABS_MAX) == _IOC_NR(EVIOCSABS(0))) {
    input_absinfo info{};
    const size_t len = size < sizeof info ? size : sizeof info;
    if ((*error = copyIn(client, &info, len)) != 0) return -1;
    if (len < sizeof info) info.resolution = 0;  // an older, shorter record
    if ((nr & ABS_MAX) == ABS_MT_SLOT) return fail(EINVAL);
    state.absinfo[nr & ABS_MAX] = info;
    return 0;
  }
  return fail(EINVAL);  // evdev's answer to a request it does not know
}

namespace {

// The input core's input_defuzz_abs_event.
int32_t defuzz(int32_t value, int32_t old, int32_t fuzz) {
  if (fuzz != 0) {
    // In 64 bits: the sums of values near the int32 limits do not overflow.
    const int64_t v = value, o = old, f = fuzz;
    if (v > o - f / 2 && v < o + f / 2) return old;
    if (v > o - f && v < o + f) return static_cast<int32_t>((o * 3 + v) / 4);
    if (v > o - f * 2 && v < o + f * 2) return static_cast<int32_t>((o + v) / 2);
  }
  return value;
}

}  // namespace

void filterEvdevEvents(EvdevState& state, std::vector<input_event>& events) {
  size_t kept = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    input_event e = events[i];
    bool pass = true;
    if (e.type == EV_ABS && e.code < ABS_X + kAccelAxes) {
      input_absinfo& axis = state.absinfo[e.code];
      e.value = defuzz(e.value, axis.value, axis.fuzz);
      pass = e.value != axis.value;
      if (pass) axis.value = e.value;
    } else if (e.type == EV_SYN && e.code == SYN_REPORT) {
      pass = state.reportPending;
      state.reportPending = false;
      if (pass) {
        events[kept++] = e;
        continue;
      }
    } else if (e.type == EV_SYN && e.code == SYN_DROPPED) {
      events[kept++] = e;
      continue;
    }
    if (pass) {
      state.reportPending = true;
      events[kept++] = e;
    }
  }
  events.resize(kept);
}

}  // namespace testbed
