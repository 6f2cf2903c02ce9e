// Control-flow graphs: stage 2's second half. One Function becomes one Cfg
// of basic blocks cut at leader addresses, each ending in a Terminator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "frontend/frontend.h"

namespace vesk {

namespace term {
struct FallThrough {
  size_t next;  // always the own index + 1
};
struct Jump {
  size_t target;
};
struct CondJump {
  decltype(Instruction::mnemonic) mnemonic;  // copy of the jump's mnemonic
  size_t taken;          // block at the jump target
  size_t fallthrough;    // own index + 1
};
struct Return {};
struct Call {
  uint64_t target;      // called address from the operand text, 0 when it gives none
  size_t return_block;  // own index + 1, or the own index for the last block
};
struct Unknown {};
}  // namespace term

using Terminator = std::variant<term::FallThrough, term::Jump, term::CondJump, term::Return,
                                term::Call, term::Unknown>;

// A read-only list of instructions. The blocks of one graph are runs of one
// shared copy of the function's body, so building a graph moves no
// instruction; the body is released with the last block that holds it.
class InstructionList {
 public:
  InstructionList() = default;
  InstructionList(const InstructionList&) = default;
  InstructionList& operator=(const InstructionList&) = default;
  // A list moved from is empty.
  InstructionList(InstructionList&& other) noexcept
      : first_(std::exchange(other.first_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        body_(std::move(other.body_)) {}
  InstructionList& operator=(InstructionList&& other) noexcept {
    if (this != &other) {
      first_ = std::exchange(other.first_, nullptr);
      size_ = std::exchange(other.size_, 0);
      body_ = std::move(other.body_);
    }
    return *this;
  }
  InstructionList(std::vector<Instruction> instructions)  // NOLINT: implicit by design
      : InstructionList(std::make_shared<const std::vector<Instruction>>(std::move(instructions))) {}
  InstructionList(std::initializer_list<Instruction> instructions)
      : InstructionList(std::vector<Instruction>(instructions)) {}
  // The whole of `body`.
  explicit InstructionList(std::shared_ptr<const std::vector<Instruction>> body)
      : first_(body->data()), size_(body->size()), body_(std::move(body)) {}
  // The run [first, first + count) of `body`.
  InstructionList(std::shared_ptr<const std::vector<Instruction>> body, size_t first, size_t count)
      : first_(body->data() + first), size_(count), body_(std::move(body)) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Instruction* data() const { return first_; }
  const Instruction* begin() const { return first_; }
  const Instruction* end() const { return first_ + size_; }
  const Instruction& operator[](size_t i) const { return first_[i]; }
  const Instruction& front() const { return first_[0]; }
  const Instruction& back() const { return first_[size_ - 1]; }

 private:
  const Instruction* first_ = nullptr;
  size_t size_ = 0;
  std::shared_ptr<const std::vector<Instruction>> body_;
};

struct BasicBlock {
  InstructionList instructions;           // in address order; never empty
  Terminator terminator;                  // how the block ends
  size_t index = 0;                       // equals its position in Cfg::blocks
  uint64_t start = 0;                     // address of the first instruction
  uint64_t end = 0;                       // last instruction's address + size
};

struct Cfg {
  std::string name;                              // copy of Function::name
  std::vector<std::pair<size_t, size_t>> edges;  // (from, to) block indices, in creation order
  uint64_t start = 0;                            // copy of Function::start
  std::vector<BasicBlock> blocks;                // keyed by position: indices 0..n-1, none missing
  size_t entry = 0;                              // block whose leader is Function::start, else 0
  std::vector<uint64_t> leaders;                 // ascending leader addresses; position = block index
};

// Builds the graph of one function; never fails. The rvalue form takes the
// function's instructions for the blocks instead of copying them.
Cfg build_cfg(const Function& function);
Cfg build_cfg(Function&& function);

}  // namespace vesk
