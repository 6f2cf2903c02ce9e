// libFuzzer target: any byte string through the whole pipeline in memory.
// Built only with -DVESK_FUZZ=ON by clang; fuzz/run drives it.
#include <cstddef>
#include <cstdint>

#include "main/log.h"
#include "pipeline.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Records would only slow the search down; formatting is covered by the tests.
  vesk::log::install("off", false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk::fuzz::run_pipeline(vesk::fuzz::fuzz_image(data, size));
  return 0;
}
