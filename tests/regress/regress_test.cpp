// Inputs that once crashed, hung or tripped a sanitizer, kept for good. Each
// goes, as the fuzz target reads it (tests/support/fuzz_input.h), through the in-memory
// pipeline with every record formatted, and through the built program; both
// only have to finish cleanly: a load or discovery error, or C text.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fuzz_input.h"
#include "base/log.h"
#include "support/process.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_command;
using testing::shell_quote;

std::vector<fs::path> reproducers() {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(VESK_TEST_SOURCE_DIR "/regress/inputs"))
    if (entry.is_regular_file()) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(CrashReproducers, FinishInMemory) {
  const auto paths = reproducers();
  ASSERT_FALSE(paths.empty());
  for (const fs::path& path : paths) {
    SCOPED_TRACE(path.filename().string());
    const std::string bytes = read_file(path);
    std::vector<std::string> records;
    log::set_capture(&records);
    const fuzz::PipelineOutcome outcome = fuzz::run_pipeline(
        fuzz::fuzz_image(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    log::set_capture(nullptr);
    EXPECT_NE(outcome.error.empty(), outcome.c_bytes == 0) << outcome.error;
  }
}

TEST(CrashReproducers, FinishInTheProgram) {
  const std::string stem = (fs::temp_directory_path() / ("vesk-regress-" + std::to_string(::getpid()))).string();
  const fs::path image = stem + ".bin";
  const fs::path out = stem + ".c";
  for (const fs::path& path : reproducers()) {
    SCOPED_TRACE(path.filename().string());
    // The file as the fuzz target saw it: raw-code inputs become an ELF file.
    const std::string bytes = read_file(path);
    const std::vector<uint8_t> wrapped =
        fuzz::fuzz_image(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    {
      std::ofstream file(image, std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char*>(wrapped.data()),
                 static_cast<std::streamsize>(wrapped.size()));
    }
    // A sanitizer report exits with 99, apart from the program's own 0 and 1.
    const auto result = testing::run_vesk(
        "ASAN_OPTIONS=exitcode=99 UBSAN_OPTIONS=exitcode=99 VESK_LOG=trace", image, out);
    EXPECT_TRUE(result.status == 0 || result.status == 1) << result.status << "\n" << result.err;
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("runtime error"), std::string::npos) << result.err;
  }
  fs::remove(image);
  fs::remove(out);
}

}  // namespace
}  // namespace vesk
