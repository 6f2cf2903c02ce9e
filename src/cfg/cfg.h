// Control-flow graphs: stage 2's second half. One Function becomes one Cfg
// of basic blocks cut at leader addresses, each ending in a Terminator.
#pragma once

#include <cstddef>
#include <cstdint>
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

struct BasicBlock {
  InstructionList instructions;           // in address order; never empty
  Terminator terminator;                  // how the block ends
  size_t index = 0;                       // equals its position in Cfg::blocks
  uint64_t start = 0;                     // address of the first instruction
  uint64_t end = 0;                       // last instruction's address + size
};
// 80 bytes (96 while a list took 32); gdb's graphs hold 405,167 blocks.
static_assert(sizeof(BasicBlock) == 80);

struct Cfg {
  std::string name;                              // copy of Function::name
  std::vector<std::pair<size_t, size_t>> edges;  // (from, to) block indices, in creation order
  uint64_t start = 0;                            // copy of Function::start
  std::vector<BasicBlock> blocks;                // keyed by position: indices 0..n-1, none missing
  size_t entry = 0;                              // block whose leader is Function::start, else 0
  std::vector<uint64_t> leaders;                 // ascending leader addresses; position = block index
};

// Builds the graph of one function; never fails. The blocks' lists are runs
// of the function's list (read-only, so sharing it is as good as a copy);
// the rvalue form also takes the function's hold on it.
Cfg build_cfg(const Function& function);
Cfg build_cfg(Function&& function);

}  // namespace vesk
