#include "frontend/frontend.h"

namespace vesk {

std::string_view binary_format_name(BinaryFormat format) {
  switch (format) {
    case BinaryFormat::Elf: return "Elf";
    case BinaryFormat::Pe: return "Pe";
    case BinaryFormat::Unknown: break;
  }
  return "Unknown";
}

Result<LoadedBinary> load_binary_from_memory(std::vector<uint8_t>) {
  return Error{"loading is not built yet"};
}

Result<LoadedBinary> load_binary(const std::filesystem::path& input) {
  (void)input;
  return Error{"loading is not built yet"};
}

}  // namespace vesk
