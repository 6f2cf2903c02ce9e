// C statements: one line of C per IR operation.
//
// Each statement re-enacts its operation on the register record `cpu` and on
// memory reached through 64-bit addresses cast to pointers. Only Cmp and Test
// write the flag word. A call pushes its return address and leaves the stack
// register lowered, and a return does not raise it: the generated code keeps
// the machine's stack traffic but never pops a return address. Jump targets
// are printed unchecked; a target outside the function names a label it does
// not define.
#include <fmt/format.h>

#include <iterator>

#include "backend/backend.h"
#include "backend/writer.h"

namespace vesk {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

struct AtomicCallee {
  std::string_view operation;
  std::string_view callee;
};

constexpr std::array<AtomicCallee, 5> kAtomicCallees = {{
    {"add", "__sync_fetch_and_add"},
    {"sub", "__sync_fetch_and_sub"},
    {"and", "__sync_fetch_and_and"},
    {"or", "__sync_fetch_and_or"},
    {"xor", "__sync_fetch_and_xor"},
}};

// Stands where the callee would: the statement is then a comma expression without effect.
constexpr std::string_view kUnknownLock = "/* unknown lock */";

std::string_view atomic_callee(std::string_view operation) {
  for (const AtomicCallee& row : kAtomicCallees)
    if (row.operation == operation) return row.callee;
  return kUnknownLock;
}

std::optional<Reg> reg_of(const OptionalReg& reg) {
  return reg ? std::optional<Reg>(reg->reg) : std::nullopt;
}

// The address an operand names: the bare sum for memory, else its value cast.
void write_address_of(CWriter& w, const Operand& operand) {
  if (const auto* mem = std::get_if<MemOperand>(&operand)) {
    write_address(w, reg_of(mem->base), reg_of(mem->index), mem->scale, mem->disp);
  } else {
    w.lit("(uintptr_t)(");
    write_operand(w, operand);
    w.ch(')');
  }
}

void write_dst(CWriter& w, const SsaReg& dst) { w.text(register_c_name(dst.reg)); }

// "dst = lhs <sign> rhs;"
void write_binary(CWriter& w, const SsaReg& dst, const Operand& lhs, std::string_view sign,
                   const Operand& rhs) {
  write_dst(w, dst);
  w.lit(" = ");
  write_operand(w, lhs);
  w.ch(' ');
  w.text(sign);
  w.ch(' ');
  write_operand(w, rhs);
  w.ch(';');
}

void write_condition(CWriter& w, Condition cond) { w.text(condition_text(cond)); }

// Cmp names each operand three times: it is formatted once and the later
// copies are taken from the buffer, where one statement always fits.
// Guard: FormatStatement.EveryOperation (tests/backend/statement_test.cpp), and the barrier
// below in a checked build; gain not measured on its own.
void write_cmp(CWriter& w, const op::Cmp& cmp) {
  const CWriter::FlushBarrier views_held(w);  // lhs and rhs point into the buffer
  w.lit("cpu.rflags = ((uint64_t)(");
  const char* lhs_at = w.cursor();
  write_operand(w, cmp.lhs);
  const std::string_view lhs(lhs_at, static_cast<size_t>(w.cursor() - lhs_at));
  w.lit(") == (uint64_t)(");
  const char* rhs_at = w.cursor();
  write_operand(w, cmp.rhs);
  const std::string_view rhs(rhs_at, static_cast<size_t>(w.cursor() - rhs_at));
  w.lit(")) | (((uint64_t)(");
  w.text(lhs);
  w.lit(") < (uint64_t)(");
  w.text(rhs);
  w.lit(")) << 1) | (((int64_t)(");
  w.text(lhs);
  w.lit(") < (int64_t)(");
  w.text(rhs);
  w.lit(")) << 2);");
}

void write_call(CWriter& w, const op::Call& call, const FunctionNames& function_names,
                 const SymbolMap& symbols) {
  w.lit("cpu.rsp -= 8; *(uint64_t*)(uintptr_t)(cpu.rsp) = 0x");
  w.hex(call.return_address);
  w.lit("; ");
  std::visit(Overloaded{
                 [&](const Direct& direct) {
                   w.lit("cpu.rax = ");
                   if (auto name = function_names.find(direct.address);
                       name != function_names.end())
                     w.long_text(name->second);
                   else if (auto symbol = symbols.find(direct.address); symbol != symbols.end())
                     write_identifier(w, symbol->second);
                   else
                   {
                     w.lit("stub_0x");
                     w.hex(direct.address);
                   }
                   w.lit("();");
                 },
                 [&](const Indirect& indirect) {
                   w.lit("cpu.rax = ((uint64_t(*)(void))(");
                   write_operand(w, indirect.operand);
                   w.lit("))();");
                 },
                 [&](const Named& named) {
                   w.lit("cpu.rax = ");
                   write_identifier(w, named.text);
                   w.lit("(cpu.rdi, cpu.rsi, cpu.rdx, cpu.rcx, cpu.r8, cpu.r9);");
                 },
             },
             call.target);
}

}  // namespace

void write_statement(CWriter& w, const IrOp& op, const FunctionNames& function_names,
                     const SymbolMap& symbols) {
  w.begin_piece();
  std::visit(
      Overloaded{
          [&](const op::Mov& o) {
            write_dst(w, o.dst);
            w.lit(" = ");
            write_operand(w, o.src);
            w.ch(';');
          },
          [&](const op::Load& o) {
            write_dst(w, o.dst);
            w.lit(" = *(uint64_t*)(");
            write_address_of(w, o.mem);
            w.lit(");");
          },
          [&](const op::Store& o) {
            w.lit("*(uint64_t*)(");
            write_address_of(w, o.mem);
            w.lit(") = ");
            write_operand(w, o.src);
            w.ch(';');
          },
          [&](const op::Add& o) { write_binary(w, o.dst, o.lhs, "+", o.rhs); },
          [&](const op::Sub& o) { write_binary(w, o.dst, o.lhs, "-", o.rhs); },
          [&](const op::Mul& o) { write_binary(w, o.dst, o.lhs, "*", o.rhs); },
          [&](const op::And& o) { write_binary(w, o.dst, o.lhs, "&", o.rhs); },
          [&](const op::Or& o) { write_binary(w, o.dst, o.lhs, "|", o.rhs); },
          [&](const op::Xor& o) { write_binary(w, o.dst, o.lhs, "^", o.rhs); },
          [&](const op::Shl& o) { write_binary(w, o.dst, o.lhs, "<<", o.rhs); },
          [&](const op::Shr& o) { write_binary(w, o.dst, o.lhs, ">>", o.rhs); },
          [&](const op::Not& o) {
            write_dst(w, o.dst);
            w.lit(" = ~");
            write_operand(w, o.src);
            w.ch(';');
          },
          [&](const op::Neg& o) {
            write_dst(w, o.dst);
            w.lit(" = (uint64_t)(-(int64_t)");
            write_operand(w, o.src);
            w.lit(");");
          },
          [&](const op::Lea& o) {
            write_dst(w, o.dst);
            w.lit(" = (uint64_t)(");
            write_address_of(w, o.mem);
            w.lit(");");
          },
          [&](const op::Cmp& o) { write_cmp(w, o); },
          [&](const op::Test& o) {
            w.lit("cpu.rflags = ((");
            write_operand(w, o.lhs);
            w.lit(" & ");
            write_operand(w, o.rhs);
            w.lit(") == 0) ? 1 : 0;");
          },
          [&](const op::Jmp& o) {
            w.lit("goto BLOCK_0x");
            w.hex(o.target);
            w.ch(';');
          },
          [&](const op::Jcc& o) {
            w.lit("if ");
            write_condition(w, o.cond);
            w.lit(" goto BLOCK_0x");
            w.hex(o.target);
            w.ch(';');
          },
          [&](const op::Cmov& o) {
            write_dst(w, o.dst);
            w.lit(" = (");
            write_condition(w, o.cond);
            w.lit(") ? ");
            write_operand(w, o.src);
            w.lit(" : ");
            write_dst(w, o.dst);
            w.ch(';');
          },
          [&](const op::SetCc& o) {
            write_dst(w, o.dst);
            w.lit(" = (");
            write_condition(w, o.cond);
            w.lit(") ? 1 : 0;");
          },
          [&](const op::Call& o) { write_call(w, o, function_names, symbols); },
          [&](const op::Ret&) { w.lit("return cpu.rax;"); },
          [&](const op::Nop&) { w.lit("/* nop */"); },
          [&](const op::Push& o) {
            w.lit("cpu.rsp -= 8; *(uint64_t*)(uintptr_t)(cpu.rsp) = ");
            write_operand(w, o.src);
            w.ch(';');
          },
          [&](const op::Pop& o) {
            write_dst(w, o.dst);
            w.lit(" = *(uint64_t*)(uintptr_t)(cpu.rsp); cpu.rsp += 8;");
          },
          [&](const op::AtomicRmw& o) {
            w.text(atomic_callee(o.operation));
            w.lit("((uint64_t*)(");
            write_address_of(w, o.dst);
            w.lit("), ");
            write_operand(w, o.src);
            w.lit(");");
          },
          [&](const op::Unknown& o) {
            w.lit("/* UNKNOWN: ");
            w.long_text(o.text);
            w.lit(" at 0x");
            w.hex(o.address);
            w.lit(" */");
          },
      },
      op);
}

void append_statement(std::string& out, const IrOp& op, const FunctionNames& function_names,
                      const SymbolMap& symbols) {
  CWriter w(out);
  write_statement(w, op, function_names, symbols);
}

std::string format_statement(const IrOp& op, const FunctionNames& function_names,
                             const SymbolMap& symbols) {
  std::string out;
  append_statement(out, op, function_names, symbols);
  return out;
}

}  // namespace vesk
