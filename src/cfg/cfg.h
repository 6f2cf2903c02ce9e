// Control-flow graphs: stage 2's second half. One Function becomes one Cfg
// of basic blocks cut at leader addresses, each ending in a Terminator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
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
// instruction; the body is released with the last list that holds it. The
// count of holders is not atomic: the system runs on one thread. A list is
// 16 bytes: a run's position and length fit 32 bits each, since four
// billion instructions would need 256 GB before any list could hold them.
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
        size_(body_ == nullptr ? 0 : static_cast<uint32_t>(body_->instructions.size())) {}
  InstructionList(std::initializer_list<Instruction> instructions)
      : InstructionList(std::vector<Instruction>(instructions)) {}

  // The run [first, first + count) of this list, sharing its body.
  InstructionList run(size_t first, size_t count) const {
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
