// The whole pipeline over an image in memory, as the driver runs it but
// without files: load, discover, one graph per function, one lifted
// function per graph, the C text. Shared by the fuzz target and the crash
// reproducer test, so both exercise exactly the same calls.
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

#include "backend/backend.h"
#include "cfg/cfg.h"
#include "frontend/frontend.h"
#include "ir/ir.h"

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
  size_t functions = 0;  // functions discovered
  size_t c_bytes = 0;    // size of the C text
};

inline PipelineOutcome run_pipeline(std::vector<uint8_t> image) {
  PipelineOutcome outcome;
  Result<LoadedBinary> loaded = load_binary_from_memory(std::move(image));
  if (auto* error = std::get_if<Error>(&loaded)) {
    outcome.error = "load: " + error->message;
    return outcome;
  }
  const LoadedBinary& binary = std::get<LoadedBinary>(loaded);
  Result<std::vector<Function>> discovered = discover_functions(binary);
  if (auto* error = std::get_if<Error>(&discovered)) {
    outcome.error = "discover: " + error->message;
    return outcome;
  }
  std::vector<Function>& functions = std::get<std::vector<Function>>(discovered);
  outcome.functions = functions.size();
  std::vector<Cfg> cfgs;
  cfgs.reserve(functions.size());
  for (Function& function : functions) cfgs.push_back(build_cfg(std::move(function)));
  std::vector<IrFunction> lifted;
  lifted.reserve(cfgs.size());
  for (const Cfg& cfg : cfgs) lifted.push_back(lift_function(cfg));
  outcome.c_bytes = emit_c_program(lifted, binary.symbols).size();
  return outcome;
}

}  // namespace vesk::fuzz
