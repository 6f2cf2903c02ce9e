// Inputs of the fuzz target and the crash reproducers, and their run in
// memory through the program's own pipeline: load from memory, then the
// driver's decompile, graph release included.
//
// An input is either a whole executable image or, when its first byte is 0
// (which no container the loader knows starts with), raw machine code that
// fuzz_image wraps as the .text section of a minimal ELF file. The second
// form lets mutations reach the later stages with arbitrary instruction
// streams instead of spending themselves on container headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "frontend/frontend.h"
#include "main/driver.h"

namespace vesk::fuzz {

inline constexpr uint64_t kCodeAddress = 0x401000;

// A 64-bit little-endian ELF executable whose only contents are a .text
// section holding `code` at kCodeAddress (also the entry point) and the
// section-name table: header, code, names, then the three section headers.
inline std::vector<uint8_t> elf_with_text(const uint8_t* code, size_t size) {
  static constexpr char kNames[] = "\0.text\0.shstrtab";  // offsets 1 and 7
  const size_t names_at = 64 + size;
  const size_t headers_at = (names_at + sizeof kNames + 7) & ~size_t{7};
  std::vector<uint8_t> image(headers_at + 3 * 64, 0);
  const auto put = [&](size_t at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) image[at + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  static constexpr uint8_t kIdent[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(image.data(), kIdent, sizeof kIdent);
  put(16, 2, 2);                 // e_type: ET_EXEC
  put(18, 62, 2);                // e_machine: EM_X86_64
  put(20, 1, 4);                 // e_version
  put(24, kCodeAddress, 8);      // e_entry
  put(40, headers_at, 8);        // e_shoff
  put(52, 64, 2);                // e_ehsize
  put(58, 64, 2);                // e_shentsize
  put(60, 3, 2);                 // e_shnum
  put(62, 2, 2);                 // e_shstrndx
  if (size != 0) std::memcpy(image.data() + 64, code, size);
  std::memcpy(image.data() + names_at, kNames, sizeof kNames);
  const size_t text = headers_at + 64;
  put(text + 0, 1, 4);           // sh_name ".text"
  put(text + 4, 1, 4);           // SHT_PROGBITS
  put(text + 8, 6, 8);           // SHF_ALLOC | SHF_EXECINSTR
  put(text + 16, kCodeAddress, 8);
  put(text + 24, 64, 8);         // sh_offset
  put(text + 32, size, 8);       // sh_size
  put(text + 48, 16, 8);         // sh_addralign
  const size_t names = headers_at + 128;
  put(names + 0, 7, 4);          // sh_name ".shstrtab"
  put(names + 4, 3, 4);          // SHT_STRTAB
  put(names + 24, names_at, 8);
  put(names + 32, sizeof kNames, 8);
  put(names + 48, 1, 8);
  return image;
}

// The image an input stands for (see above).
inline std::vector<uint8_t> fuzz_image(const uint8_t* data, size_t size) {
  if (size != 0 && data[0] == 0) return elf_with_text(data + 1, size - 1);
  return std::vector<uint8_t>(data, data + size);
}

struct PipelineOutcome {
  std::string error;     // the failing stage's text; empty when the C text was built
  size_t functions = 0;  // functions lifted
  size_t c_bytes = 0;    // size of the C text
};

inline PipelineOutcome run_pipeline(std::vector<uint8_t> image) {
  PipelineOutcome outcome;
  Result<LoadedBinary> loaded = load_binary_from_memory(std::move(image));
  if (auto* error = std::get_if<Error>(&loaded)) {
    outcome.error = "load: " + error->message;
    return outcome;
  }
  Result<Decompiled> decompiled = decompile(std::get<LoadedBinary>(loaded));
  if (auto* error = std::get_if<Error>(&decompiled)) {
    outcome.error = "discover: " + error->message;
    return outcome;
  }
  const Decompiled& done = std::get<Decompiled>(decompiled);
  outcome.functions = done.lifted.size();
  outcome.c_bytes = done.text.size();
  return outcome;
}

}  // namespace vesk::fuzz
