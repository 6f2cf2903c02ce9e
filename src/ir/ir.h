// The intermediate representation and the lifter: stage 3. Every machine
// instruction becomes one IrInstruction ("leave" becomes two) over 64-bit
// registers whose versions count definitions within the current block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cfg/cfg.h"

namespace vesk {

// Registers are packed without padding: every operand holds up to three of
// them, and the IR of a large binary runs to hundreds of megabytes.
#pragma pack(push, 1)

// A register of the IR. The first 17 kinds are the fields of CPU_State in the
// generated C, in this order; Tmp carries a number and is never built.
struct Reg {
  enum Kind : uint8_t {
    Rax, Rbx, Rcx, Rdx, Rsi, Rdi, Rsp, Rbp,
    R8, R9, R10, R11, R12, R13, R14, R15,
    Rflags, Tmp
  };
  Kind kind = Rax;
  uint32_t tmp = 0;  // Tmp's number; 0 for every other kind

  constexpr Reg() = default;
  constexpr Reg(Kind k, uint32_t number = 0) : kind(k), tmp(number) {}  // NOLINT: implicit by design
  friend constexpr bool operator==(const Reg&, const Reg&) = default;
};

inline constexpr size_t kMachineRegisterCount = 17;  // Rax .. Rflags

struct SsaReg {
  Reg reg;
  uint32_t version = 0;  // definitions of reg so far in the block; 0 = value on block entry
  friend constexpr bool operator==(const SsaReg&, const SsaReg&) = default;
};

#pragma pack(pop)

static_assert(sizeof(Reg) == 5 && sizeof(SsaReg) == 9, "registers are packed without padding");
static_assert(kMachineRegisterCount == size_t{Reg::Rflags} + 1);

enum class Condition : uint8_t {
  Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual, Below, BelowEqual,
  Above, AboveEqual, Sign, NotSign, Overflow, NotOverflow, Parity, NotParity
};

// An SsaReg or none, in the room of one: an absent register has a kind that
// no register has. Read like std::optional.
class OptionalReg {
 public:
  constexpr OptionalReg() = default;
  constexpr OptionalReg(std::nullopt_t) {}                  // NOLINT: implicit by design
  constexpr OptionalReg(const SsaReg& reg) : value_(reg) {}  // NOLINT: implicit by design
  constexpr OptionalReg(const std::optional<SsaReg>& reg)   // NOLINT: implicit by design
      : value_(reg ? *reg : SsaReg{kAbsent, 0}) {}

  constexpr bool has_value() const { return value_.reg.kind != kAbsentKind; }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr const SsaReg& operator*() const { return value_; }
  constexpr const SsaReg* operator->() const { return &value_; }
  constexpr std::optional<SsaReg> get() const {
    return has_value() ? std::optional<SsaReg>(value_) : std::nullopt;
  }

  friend constexpr bool operator==(const OptionalReg&, const OptionalReg&) = default;
  friend constexpr bool operator==(const OptionalReg& a, std::nullopt_t) { return !a.has_value(); }

 private:
  static constexpr Reg::Kind kAbsentKind = static_cast<Reg::Kind>(0xFF);
  static_assert(kAbsentKind > Reg::Tmp, "no register has the absent kind");
  static constexpr Reg kAbsent{kAbsentKind};
  SsaReg value_{kAbsent, 0};
};
static_assert(sizeof(OptionalReg) == sizeof(SsaReg), "an optional register in the room of one");

struct MemOperand {
  int64_t disp = 0;             // sum of the constant terms, wrapping
  OptionalReg base;             // first register term
  OptionalReg index;            // scaled register, else the second register term
  uint8_t scale = 1;            // low 8 bits of the written factor
  friend bool operator==(const MemOperand&, const MemOperand&) = default;
};

struct Imm {
  int64_t value = 0;
  friend constexpr bool operator==(const Imm&, const Imm&) = default;
};

// Mem, Reg or Imm, in that order.
using Operand = std::variant<MemOperand, SsaReg, Imm>;

struct Direct {
  uint64_t address;
  friend bool operator==(const Direct&, const Direct&) = default;
};
struct Indirect {
  Operand operand;  // Reg or Mem, never Imm
  friend bool operator==(const Indirect&, const Indirect&) = default;
};
struct Named {
  InlineText<16> text;
  friend bool operator==(const Named&, const Named&) = default;
};
using CallTarget = std::variant<Direct, Indirect, Named>;

namespace op {
#define VESK_IR_EQ(T) friend bool operator==(const T&, const T&) = default
struct Mov { Operand src; SsaReg dst; VESK_IR_EQ(Mov); };
struct Load { Operand mem; SsaReg dst; VESK_IR_EQ(Load); };
struct Store { Operand mem; Operand src; VESK_IR_EQ(Store); };
struct Add { Operand lhs; Operand rhs; SsaReg dst; VESK_IR_EQ(Add); };
struct Sub { Operand lhs; Operand rhs; SsaReg dst; VESK_IR_EQ(Sub); };
struct Mul { Operand lhs; Operand rhs; SsaReg dst; VESK_IR_EQ(Mul); };
struct And { Operand lhs; Operand rhs; SsaReg dst; VESK_IR_EQ(And); };
struct Or { Operand lhs; Operand rhs; SsaReg dst; VESK_IR_EQ(Or); };
struct Xor { Operand lhs; Operand rhs; SsaReg dst; VESK_IR_EQ(Xor); };
struct Shl { Operand lhs; Operand rhs; SsaReg dst; VESK_IR_EQ(Shl); };
struct Shr { Operand lhs; Operand rhs; SsaReg dst; VESK_IR_EQ(Shr); };
struct Not { Operand src; SsaReg dst; VESK_IR_EQ(Not); };
struct Neg { Operand src; SsaReg dst; VESK_IR_EQ(Neg); };
struct Lea { Operand mem; SsaReg dst; VESK_IR_EQ(Lea); };
struct Cmp { Operand lhs; Operand rhs; VESK_IR_EQ(Cmp); };
struct Test { Operand lhs; Operand rhs; VESK_IR_EQ(Test); };
struct Jmp { uint64_t target; VESK_IR_EQ(Jmp); };
struct Jcc { uint64_t target; uint64_t fallthrough; Condition cond; VESK_IR_EQ(Jcc); };
struct Cmov { Operand src; SsaReg dst; Condition cond; VESK_IR_EQ(Cmov); };
struct SetCc { SsaReg dst; Condition cond; VESK_IR_EQ(SetCc); };
struct Call { CallTarget target; uint64_t return_address; VESK_IR_EQ(Call); };
struct Ret { VESK_IR_EQ(Ret); };
struct Nop { VESK_IR_EQ(Nop); };
struct Push { Operand src; VESK_IR_EQ(Push); };
struct Pop { SsaReg dst; VESK_IR_EQ(Pop); };
// Mnemonics are a few bytes long, so these texts nearly always live inside the record.
struct AtomicRmw { InlineText<16> operation; Operand dst; Operand src; VESK_IR_EQ(AtomicRmw); };
struct Unknown { InlineText<16> text; uint64_t address; VESK_IR_EQ(Unknown); };
#undef VESK_IR_EQ
}  // namespace op

// The 27 operations, in their fixed order.
using IrOp = std::variant<op::Mov, op::Load, op::Store, op::Add, op::Sub, op::Mul, op::And,
                          op::Or, op::Xor, op::Shl, op::Shr, op::Not, op::Neg, op::Lea, op::Cmp,
                          op::Test, op::Jmp, op::Jcc, op::Cmov, op::SetCc, op::Call, op::Ret,
                          op::Nop, op::Push, op::Pop, op::AtomicRmw, op::Unknown>;
static_assert(std::variant_size_v<IrOp> == 27);

// 112 bytes, from 160: gdb's IR 242 MB → 170 MB with the packed registers, the
// optional ones in the room of one and the inline mnemonic texts.
struct IrInstruction {
  IrOp op;
  uint64_t address = 0;  // the machine instruction it came from

  IrInstruction() = default;
  IrInstruction(IrOp operation, uint64_t from) : op(std::move(operation)), address(from) {}
  // Builds the operation in place, sparing the construction of a default one.
  template <typename Op>
  IrInstruction(std::in_place_type_t<Op> type, Op&& operation, uint64_t from)
      : op(type, std::forward<Op>(operation)), address(from) {}
};
static_assert(sizeof(IrInstruction) == 112, "the IR of a large binary grows with every byte");

struct IrBlock {
  std::vector<IrInstruction> instructions;  // in machine order; never empty
  size_t index = 0;                         // key of the block in Cfg::blocks
  uint64_t start = 0;                       // BasicBlock::start; labels and orders the C blocks
};

struct IrFunction {
  std::string name;                    // copy of Cfg::name
  uint64_t start = 0;                  // Cfg::start
  std::vector<IrBlock> blocks;         // keyed by position, like Cfg::blocks
  size_t entry = 0;                    // Cfg::entry
  std::vector<uint64_t> block_starts;  // start address of each block, by position
};

// Per-block definition counts: a fixed slot per machine register and a small
// list for Tmp numbers, so that results never depend on hashing.
struct VersionMap {
  std::array<uint32_t, kMachineRegisterCount> machine{};
  std::vector<std::pair<uint32_t, uint32_t>> tmp;  // (Tmp number, count)
};

uint32_t current_version(const VersionMap& map, Reg reg);
uint32_t next_version(VersionMap& map, Reg reg);

// ---------------------------------------------------------------- operand parsing

std::optional<Reg> parse_register(std::string_view text);
std::optional<int64_t> parse_immediate(std::string_view text);
std::string_view strip_size_prefix(std::string_view text);
Operand parse_memory_operand(std::string_view text, const VersionMap& map);
// The same, always reading the address term by term; parse_memory_operand
// takes a shortcut for the forms capstone prints, with equal results.
Operand parse_memory_operand_by_terms(std::string_view text, const VersionMap& map);
Operand parse_operand(std::string_view text, const VersionMap& map);
Condition parse_condition(std::string_view text);

// ---------------------------------------------------------------- lifting

std::vector<std::string_view> split_operands(std::string_view op_str);
// The same, into `out` (cleared first), so that one list can serve every instruction.
void split_operands(std::string_view op_str, std::vector<std::string_view>& out);
Reg destination_register(std::string_view text);
IrOp lift_binary(std::string_view name, const std::vector<std::string_view>& operands,
                 uint64_t address, VersionMap& map);
IrOp lift_unary(std::string_view name, const std::vector<std::string_view>& operands,
                uint64_t address, VersionMap& map);

// Lifts one graph; never fails.
IrFunction lift_function(const Cfg& cfg);

}  // namespace vesk
