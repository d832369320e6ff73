// Signal sets without the C library's calls: on the board (API level 19)
// sigemptyset, sigaddset and sigdelset are inline in <signal.h> and not
// exported, while the GNU C library has them only as calls. Both lay a set
// out alike: an array of unsigned long (one, on the board), signal N at bit
// N - 1 counted across it.
#pragma once

#include <signal.h>
#include <string.h>

namespace kestrel_hal {

inline void emptySignalSet(sigset_t* set) { memset(set, 0, sizeof *set); }

inline void changeSignalSet(sigset_t* set, int signal, bool member) {
  const unsigned bits = 8 * sizeof(unsigned long);
  const unsigned index = static_cast<unsigned>(signal - 1);
  unsigned long* words = reinterpret_cast<unsigned long*>(set);
  const unsigned long bit = 1UL << (index % bits);
  if (member) {
    words[index / bits] |= bit;
  } else {
    words[index / bits] &= ~bit;
  }
}

inline void addSignal(sigset_t* set, int signal) { changeSignalSet(set, signal, true); }
inline void removeSignal(sigset_t* set, int signal) { changeSignalSet(set, signal, false); }

}  // namespace kestrel_hal
