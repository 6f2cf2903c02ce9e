// libFuzzer target: any byte string through the program's own pipeline in
// memory. Built only with -DVESK_FUZZ=ON by clang; fuzz/run drives it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::log::install("off", false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An input whose last byte is odd runs with every record formatted (hostile
  // names included) into memory and dropped; the others run with records
  // off, which is faster, so that the search goes on at full speed.
  const bool formatted = size != 0 && (data[size - 1] & 1) != 0;
  std::vector<std::string> records;
  if (formatted) {
    vesk::log::set_capture(&records);
    vesk::log::install("trace", false);
  }
  vesk::fuzz::run_pipeline(vesk::fuzz::fuzz_image(data, size));
  if (formatted) {
    vesk::log::install("off", false);
    vesk::log::set_capture(nullptr);
  }
  return 0;
}
