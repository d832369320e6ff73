// What every fuzz target uses to state its invariants.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

// A broken invariant is a finding: say which, then abort, so that libFuzzer
// keeps the input that broke it. Written to descriptor 2 directly: a target
// may have pointed the stderr stream elsewhere to capture a program's output.
#define FUZZ_CHECK(condition, ...)                                              \
  do {                                                                          \
    if (!(condition)) {                                                         \
      dprintf(STDERR_FILENO, "%s:%d: invariant broken: %s\n  ", __FILE__,       \
              __LINE__, #condition);                                            \
      dprintf(STDERR_FILENO, __VA_ARGS__);                                      \
      dprintf(STDERR_FILENO, "\n");                                             \
      abort();                                                                  \
    }                                                                           \
  } while (0)
