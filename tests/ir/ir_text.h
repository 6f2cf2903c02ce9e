// Readable text of IR values for test failure messages.
#pragma once

#include <fmt/format.h>

#include <string>

#include "ir/ir.h"

namespace vesk::test {

// Turns IR values into one-line text for failure messages and builds expected values for the
// tables. The describe overloads nest: an operand is built from its registers, a call target from
// its operand, and an operation from these through std::visit. An overload must stand below the
// ones it calls, so their order matters. The shorthands at the end go the other way, from plain
// numbers to registers, operands and memory operands. Nothing here keeps state between calls.
inline std::string describe(const SsaReg& r) {
  static constexpr const char* kNames[] = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi",
                                           "rsp", "rbp", "r8",  "r9",  "r10", "r11",
                                           "r12", "r13", "r14", "r15", "rflags", "tmp"};
  // The kind indexes kNames, so the table must follow the order of the Reg::Kind enumerators; a
  // value past its 18 names prints "?". Kind 0 at version 2 gives "rax.2". The number of a Tmp
  // register is left out, so Tmp 3 and Tmp 4 can print alike.
  const auto kind = static_cast<size_t>(r.reg.kind);
  return fmt::format("{}.{}", kind < std::size(kNames) ? kNames[kind] : "?", uint32_t{r.version});
}

inline std::string describe(const Operand& o) {
  if (const auto* imm = std::get_if<Imm>(&o)) return fmt::format("Imm({})", imm->value);
  if (const auto* reg = std::get_if<SsaReg>(&o)) return fmt::format("Reg({})", describe(*reg));
  // std::get throws if the operand holds some other alternative, so a new operand type needs its
  // own branch above.
  const auto& m = std::get<MemOperand>(o);
  // A "-" marks an absent register, which differs from a register at version 0: M(-8, V(Reg::Rbp,
  // 0)) prints "Mem(disp=-8, base=rbp.0, index=-, scale=1)".
  return fmt::format("Mem(disp={}, base={}, index={}, scale={})", m.disp,
                     m.base ? describe(*m.base) : "-", m.index ? describe(*m.index) : "-",
                     m.scale);
}

inline std::string describe(const CallTarget& t) {
  if (const auto* d = std::get_if<Direct>(&t)) return fmt::format("Direct(0x{:x})", d->address);
  if (const auto* i = std::get_if<Indirect>(&t)) return "Indirect(" + describe(i->operand) + ")";
  return "Named(" + std::get<Named>(t).text.str() + ")";
}

inline std::string describe(const IrOp& op) {
  // There is no catch-all overload, so a new IrOp alternative stops the build here until it gets
  // its text.
  struct Visitor {
    // Prints both sources before the destination, the same order as the braces in the tests, such
    // as op::Add{lhs, rhs, dst}.
    std::string bin(const char* n, const Operand& l, const Operand& r, const SsaReg& d) const {
      return fmt::format("{}({}, {}, {})", n, describe(l), describe(r), describe(d));
    }
    std::string operator()(const op::Mov& o) const { return fmt::format("Mov({}, {})", describe(o.src), describe(o.dst)); }
    std::string operator()(const op::Load& o) const { return fmt::format("Load({}, {})", describe(o.mem), describe(o.dst)); }
    std::string operator()(const op::Store& o) const { return fmt::format("Store({}, {})", describe(o.mem), describe(o.src)); }
    std::string operator()(const op::Add& o) const { return bin("Add", o.lhs, o.rhs, o.dst); }
    std::string operator()(const op::Sub& o) const { return bin("Sub", o.lhs, o.rhs, o.dst); }
    std::string operator()(const op::Mul& o) const { return bin("Mul", o.lhs, o.rhs, o.dst); }
    std::string operator()(const op::And& o) const { return bin("And", o.lhs, o.rhs, o.dst); }
    std::string operator()(const op::Or& o) const { return bin("Or", o.lhs, o.rhs, o.dst); }
    std::string operator()(const op::Xor& o) const { return bin("Xor", o.lhs, o.rhs, o.dst); }
    std::string operator()(const op::Shl& o) const { return bin("Shl", o.lhs, o.rhs, o.dst); }
    std::string operator()(const op::Shr& o) const { return bin("Shr", o.lhs, o.rhs, o.dst); }
    std::string operator()(const op::Not& o) const { return fmt::format("Not({}, {})", describe(o.src), describe(o.dst)); }
    std::string operator()(const op::Neg& o) const { return fmt::format("Neg({}, {})", describe(o.src), describe(o.dst)); }
    std::string operator()(const op::Lea& o) const { return fmt::format("Lea({}, {})", describe(o.mem), describe(o.dst)); }
    std::string operator()(const op::Cmp& o) const { return fmt::format("Cmp({}, {})", describe(o.lhs), describe(o.rhs)); }
    std::string operator()(const op::Test& o) const { return fmt::format("Test({}, {})", describe(o.lhs), describe(o.rhs)); }
    std::string operator()(const op::Jmp& o) const { return fmt::format("Jmp(0x{:x})", o.target); }
    // The condition appears as its enumerator number, to be looked up in Condition.
    std::string operator()(const op::Jcc& o) const {
      return fmt::format("Jcc(0x{:x}, 0x{:x}, cond {})", o.target, o.fallthrough, static_cast<int>(o.cond));
    }
    std::string operator()(const op::Cmov& o) const {
      return fmt::format("Cmov({}, {}, cond {})", describe(o.src), describe(o.dst), static_cast<int>(o.cond));
    }
    std::string operator()(const op::SetCc& o) const {
      return fmt::format("SetCc({}, cond {})", describe(o.dst), static_cast<int>(o.cond));
    }
    // A return address of 0x0 is what an indirect jmp gives, since it is lifted as a call that
    // does not come back.
    std::string operator()(const op::Call& o) const {
      return fmt::format("Call({}, 0x{:x})", describe(o.target), o.return_address);
    }
    std::string operator()(const op::Ret&) const { return "Ret"; }
    std::string operator()(const op::Nop&) const { return "Nop"; }
    std::string operator()(const op::Push& o) const { return "Push(" + describe(o.src) + ")"; }
    std::string operator()(const op::Pop& o) const { return "Pop(" + describe(o.dst) + ")"; }
    std::string operator()(const op::AtomicRmw& o) const {
      return fmt::format("AtomicRmw({}, {}, {})", o.operation, describe(o.dst), describe(o.src));
    }
    std::string operator()(const op::Unknown& o) const {
      return fmt::format("Unknown({}, 0x{:x})", o.text, o.address);
    }
  };
  return std::visit(Visitor{}, op);
}

// Shorthands for expected values.
inline SsaReg V(Reg::Kind kind, uint32_t version) { return SsaReg{kind, version}; }
// Same value as V, but already an Operand, for source fields; destinations take the plain SsaReg
// from V.
inline Operand R(Reg::Kind kind, uint32_t version) { return SsaReg{kind, version}; }
inline Operand I(int64_t value) { return Imm{value}; }
// The defaults describe a bare displacement. An index without a base needs an explicit
// std::nullopt in the base position.
inline MemOperand M(int64_t disp, std::optional<SsaReg> base = std::nullopt,
                    std::optional<SsaReg> index = std::nullopt, uint8_t scale = 1) {
  return MemOperand{disp, base, index, scale};
}

}  // namespace vesk::test
