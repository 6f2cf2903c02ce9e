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
#include "backend/hex.h"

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
void append_address_of(std::string& out, const Operand& operand) {
  if (const auto* mem = std::get_if<MemOperand>(&operand)) {
    append_address(out, reg_of(mem->base), reg_of(mem->index), mem->scale, mem->disp);
  } else {
    out.append("(uintptr_t)(");
    append_operand(out, operand);
    out.push_back(')');
  }
}

void append_dst(std::string& out, const SsaReg& dst) { out.append(register_c_name(dst.reg)); }

// "dst = lhs <sign> rhs;"
void append_binary(std::string& out, const SsaReg& dst, const Operand& lhs, std::string_view sign,
                   const Operand& rhs) {
  append_dst(out, dst);
  out.append(" = ");
  append_operand(out, lhs);
  out.push_back(' ');
  out.append(sign);
  out.push_back(' ');
  append_operand(out, rhs);
  out.push_back(';');
}

void append_condition(std::string& out, Condition cond) { out.append(condition_text(cond)); }

// Cmp names each operand three times: it is formatted once into `out` and
// the later copies are taken from there.
void append_cmp(std::string& out, const op::Cmp& cmp) {
  out.append("cpu.rflags = ((uint64_t)(");
  const size_t lhs_at = out.size();
  append_operand(out, cmp.lhs);
  const size_t lhs_size = out.size() - lhs_at;
  out.append(") == (uint64_t)(");
  const size_t rhs_at = out.size();
  append_operand(out, cmp.rhs);
  const size_t rhs_size = out.size() - rhs_at;
  // Reserving first means the copies below never read from a moved buffer.
  out.reserve(out.size() + 2 * (lhs_size + rhs_size) + 96);
  auto lhs = [&] { out.append(out.data() + lhs_at, lhs_size); };
  auto rhs = [&] { out.append(out.data() + rhs_at, rhs_size); };
  out.append(")) | (((uint64_t)(");
  lhs();
  out.append(") < (uint64_t)(");
  rhs();
  out.append(")) << 1) | (((int64_t)(");
  lhs();
  out.append(") < (int64_t)(");
  rhs();
  out.append(")) << 2);");
}

void append_call(std::string& out, const op::Call& call, const FunctionNames& function_names,
                 const SymbolMap& symbols) {
  out.append("cpu.rsp -= 8; *(uint64_t*)(uintptr_t)(cpu.rsp) = 0x");
  append_hex(out, call.return_address);
  out.append("; ");
  std::visit(Overloaded{
                 [&](const Direct& direct) {
                   out.append("cpu.rax = ");
                   if (auto name = function_names.find(direct.address);
                       name != function_names.end())
                     out.append(name->second);
                   else if (auto symbol = symbols.find(direct.address); symbol != symbols.end())
                     append_identifier(out, symbol->second);
                   else
                   {
                     out.append("stub_0x");
                     append_hex(out, direct.address);
                   }
                   out.append("();");
                 },
                 [&](const Indirect& indirect) {
                   out.append("cpu.rax = ((uint64_t(*)(void))(");
                   append_operand(out, indirect.operand);
                   out.append("))();");
                 },
                 [&](const Named& named) {
                   out.append("cpu.rax = ");
                   append_identifier(out, named.text);
                   out.append("(cpu.rdi, cpu.rsi, cpu.rdx, cpu.rcx, cpu.r8, cpu.r9);");
                 },
             },
             call.target);
}

}  // namespace

void append_statement(std::string& out, const IrOp& op, const FunctionNames& function_names,
                      const SymbolMap& symbols) {
  std::visit(
      Overloaded{
          [&](const op::Mov& o) {
            append_dst(out, o.dst);
            out.append(" = ");
            append_operand(out, o.src);
            out.push_back(';');
          },
          [&](const op::Load& o) {
            append_dst(out, o.dst);
            out.append(" = *(uint64_t*)(");
            append_address_of(out, o.mem);
            out.append(");");
          },
          [&](const op::Store& o) {
            out.append("*(uint64_t*)(");
            append_address_of(out, o.mem);
            out.append(") = ");
            append_operand(out, o.src);
            out.push_back(';');
          },
          [&](const op::Add& o) { append_binary(out, o.dst, o.lhs, "+", o.rhs); },
          [&](const op::Sub& o) { append_binary(out, o.dst, o.lhs, "-", o.rhs); },
          [&](const op::Mul& o) { append_binary(out, o.dst, o.lhs, "*", o.rhs); },
          [&](const op::And& o) { append_binary(out, o.dst, o.lhs, "&", o.rhs); },
          [&](const op::Or& o) { append_binary(out, o.dst, o.lhs, "|", o.rhs); },
          [&](const op::Xor& o) { append_binary(out, o.dst, o.lhs, "^", o.rhs); },
          [&](const op::Shl& o) { append_binary(out, o.dst, o.lhs, "<<", o.rhs); },
          [&](const op::Shr& o) { append_binary(out, o.dst, o.lhs, ">>", o.rhs); },
          [&](const op::Not& o) {
            append_dst(out, o.dst);
            out.append(" = ~");
            append_operand(out, o.src);
            out.push_back(';');
          },
          [&](const op::Neg& o) {
            append_dst(out, o.dst);
            out.append(" = (uint64_t)(-(int64_t)");
            append_operand(out, o.src);
            out.append(");");
          },
          [&](const op::Lea& o) {
            append_dst(out, o.dst);
            out.append(" = (uint64_t)(");
            append_address_of(out, o.mem);
            out.append(");");
          },
          [&](const op::Cmp& o) { append_cmp(out, o); },
          [&](const op::Test& o) {
            out.append("cpu.rflags = ((");
            append_operand(out, o.lhs);
            out.append(" & ");
            append_operand(out, o.rhs);
            out.append(") == 0) ? 1 : 0;");
          },
          [&](const op::Jmp& o) {
            out.append("goto BLOCK_0x");
            append_hex(out, o.target);
            out.push_back(';');
          },
          [&](const op::Jcc& o) {
            out.append("if ");
            append_condition(out, o.cond);
            out.append(" goto BLOCK_0x");
            append_hex(out, o.target);
            out.push_back(';');
          },
          [&](const op::Cmov& o) {
            append_dst(out, o.dst);
            out.append(" = (");
            append_condition(out, o.cond);
            out.append(") ? ");
            append_operand(out, o.src);
            out.append(" : ");
            append_dst(out, o.dst);
            out.push_back(';');
          },
          [&](const op::SetCc& o) {
            append_dst(out, o.dst);
            out.append(" = (");
            append_condition(out, o.cond);
            out.append(") ? 1 : 0;");
          },
          [&](const op::Call& o) { append_call(out, o, function_names, symbols); },
          [&](const op::Ret&) { out.append("return cpu.rax;"); },
          [&](const op::Nop&) { out.append("/* nop */"); },
          [&](const op::Push& o) {
            out.append("cpu.rsp -= 8; *(uint64_t*)(uintptr_t)(cpu.rsp) = ");
            append_operand(out, o.src);
            out.push_back(';');
          },
          [&](const op::Pop& o) {
            append_dst(out, o.dst);
            out.append(" = *(uint64_t*)(uintptr_t)(cpu.rsp); cpu.rsp += 8;");
          },
          [&](const op::AtomicRmw& o) {
            out.append(atomic_callee(o.operation));
            out.append("((uint64_t*)(");
            append_address_of(out, o.dst);
            out.append("), ");
            append_operand(out, o.src);
            out.append(");");
          },
          [&](const op::Unknown& o) {
            fmt::format_to(std::back_inserter(out), "/* UNKNOWN: {} at 0x{:x} */", o.text,
                           o.address);
          },
      },
      op);
}

std::string format_statement(const IrOp& op, const FunctionNames& function_names,
                             const SymbolMap& symbols) {
  std::string out;
  append_statement(out, op, function_names, symbols);
  return out;
}

}  // namespace vesk
