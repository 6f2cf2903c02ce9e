// Debug assertions for the invariants that fast paths rely on. They are on
// in the test build (VESK_CHECKS, set with the sanitizers) and cost nothing
// in a release build.
#pragma once

#include <cstdio>
#include <cstdlib>

#if defined(VESK_CHECKS)
#define VESK_ASSERT(condition)                                                      \
  do {                                                                              \
    if (!(condition)) {                                                             \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__,     \
                   #condition);                                                     \
      std::abort();                                                                 \
    }                                                                               \
  } while (false)
#else
#define VESK_ASSERT(condition) \
  do {                         \
  } while (false && (condition))
#endif
