// Front end: stage 1 (load the executable, pick its code section and text
// symbols) and the first half of stage 2 (decode the code section with
// capstone and cut it into functions).
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/check.h"
#include "base/inline_text.h"
#include "base/result.h"

struct cs_insn;

namespace vesk {

// ---------------------------------------------------------------- loading

enum class BinaryFormat : uint8_t { Elf = 0, Pe = 1, Unknown = 2 };

// "Elf", "Pe" or "Unknown".
std::string_view binary_format_name(BinaryFormat format);

using SymbolMap = std::map<uint64_t, std::string>;

struct LoadedBinary {
  std::vector<uint8_t> text_bytes;  // copy of the code section's bytes as stored in the file
  uint64_t entry_point = 0;         // entry address as the container gives it
  uint64_t text_address = 0;        // address of text_bytes[0]
  SymbolMap symbols;                // text symbols by address; the last one in table order wins
  BinaryFormat format = BinaryFormat::Unknown;
};

// Reads the file at `input` whole and loads it.
Result<LoadedBinary> load_binary(const std::filesystem::path& input);

// Loads an image already in memory; `content` is released before returning.
Result<LoadedBinary> load_binary_from_memory(std::vector<uint8_t> content);

// ---------------------------------------------------------------- discovery

// 64 bytes, one cache line: the fields are ordered to leave no padding.
struct Instruction {
  uint64_t address = 0;              // address of the first byte
  std::array<uint8_t, 15> bytes{};   // raw bytes; the first `size` are valid
  uint8_t size = 0;                  // length in bytes, 1 to 15
  InlineText<9> mnemonic;            // as capstone prints it, prefixes included ("lock add")
  InlineText<31> op_str;             // Intel-syntax operand text; empty without operands
};
static_assert(sizeof(Instruction) == 64);

// The decoded list is kept in chunks that become the function bodies: a
// chunk ends before a known function start once it holds kChunkSoft
// instructions, and at kChunkHard in any case.
inline constexpr size_t kChunkSoft = 512, kChunkHard = 2000;

// A read-only list of instructions: a run of a shared body. A function's
// list is a run of the decoded list and its blocks' lists are runs of that,
// so neither discovery nor graph building copies an instruction; a body is
// released with the last list that holds it. The count of holders is not
// atomic: the system runs on one thread. A list is 16 bytes: a run's
// position and length fit 32 bits each, since four billion instructions
// would need 256 GB before any list could hold them. Held to what copies
// would give by InstructionList.RunsShareOneBodyAndOutliveTheirSource
// (tests/cfg/cfg_test.cpp); 16 bytes, not 32, took BasicBlock from 96 to 80
// bytes (time not measured on its own).
class InstructionList {
 public:
  InstructionList() = default;
  InstructionList(const InstructionList& other)
      : body_(other.body_), first_(other.first_), size_(other.size_) {
    if (body_ != nullptr) ++body_->holders;
  }
  InstructionList& operator=(const InstructionList& other) {
    InstructionList copy(other);
    swap(copy);
    return *this;
  }
  // A list moved from is empty.
  InstructionList(InstructionList&& other) noexcept
      : body_(std::exchange(other.body_, nullptr)),
        first_(std::exchange(other.first_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  InstructionList& operator=(InstructionList&& other) noexcept {
    InstructionList taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~InstructionList() {
    if (body_ != nullptr && --body_->holders == 0) delete body_;
  }
  // The whole of `instructions`, which become a new body.
  InstructionList(std::vector<Instruction> instructions)  // NOLINT: implicit by design
      : body_(instructions.empty() ? nullptr : new Body{1, std::move(instructions)}),
        first_(0),
        size_(body_ == nullptr ? 0 : static_cast<uint32_t>(body_->instructions.size())) {
    VESK_ASSERT(body_ == nullptr || body_->instructions.size() <= UINT32_MAX);
  }
  InstructionList(std::initializer_list<Instruction> instructions)
      : InstructionList(std::vector<Instruction>(instructions)) {}

  // The run [first, first + count) of this list, sharing its body; it lies
  // within the list.
  InstructionList run(size_t first, size_t count) const {
    VESK_ASSERT(first <= size_ && count <= size_ - first);
    InstructionList out(*this);
    out.first_ += static_cast<uint32_t>(first);
    out.size_ = static_cast<uint32_t>(count);
    return out;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Instruction* data() const {
    return body_ == nullptr ? nullptr : body_->instructions.data() + first_;
  }
  const Instruction* begin() const { return data(); }
  const Instruction* end() const { return data() + size_; }
  const Instruction& operator[](size_t i) const { return data()[i]; }
  const Instruction& front() const { return data()[0]; }
  const Instruction& back() const { return data()[size_ - 1]; }

 private:
  struct Body {
    size_t holders;
    std::vector<Instruction> instructions;
  };
  void swap(InstructionList& other) noexcept {
    std::swap(body_, other.body_);
    std::swap(first_, other.first_);
    std::swap(size_, other.size_);
  }

  Body* body_ = nullptr;
  uint32_t first_ = 0;
  uint32_t size_ = 0;
};
static_assert(sizeof(InstructionList) == 16);

struct Function {
  std::string name;                        // symbol at exactly `start`, else "func_0x<start>"
  InstructionList instructions;            // decoded instructions in [start, end); never empty
  uint64_t start = 0;                      // candidate start (may lie inside an instruction)
  uint64_t end = 0;                        // next candidate start, or the end of the code range
};

// Reads a branch or call operand as an address: optional "0x"/"0X", then an
// optional "+", then hexadecimal digits whose value fits in 64 bits.
std::optional<uint64_t> parse_hex_target(std::string_view text);
// The same without the quick reading of the form capstone prints.
std::optional<uint64_t> parse_hex_target_fully(std::string_view text);

// Copies one capstone record into an Instruction (detail is never read).
Instruction convert_instruction(const cs_insn& insn);

// Copies of the instructions whose address lies in [start, end), in list order.
std::vector<Instruction> instructions_in_range(const std::vector<Instruction>& instructions,
                                               uint64_t start, uint64_t end);

// Decodes the code section and cuts it into functions, ascending by start.
Result<std::vector<Function>> discover_functions(const LoadedBinary& binary);

}  // namespace vesk

template <>
struct fmt::formatter<vesk::BinaryFormat> : fmt::formatter<std::string_view> {
  auto format(vesk::BinaryFormat format, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vesk::binary_format_name(format), ctx);
  }
};
