// Lifting: every machine instruction of a graph, read from the text capstone
// printed for it, becomes one IR operation ("leave" becomes two).
//
// The mnemonic is lower-cased and stripped of "lock " prefixes; a locked
// instruction with two operands is an atomic read-modify-write whatever its
// name. Otherwise the dispatch tries, in order, the first table (data moves,
// arithmetic, compares, the stack, jmp and call), the mnemonic beginnings
// cmov / set / j, and the second table (inc, dec, leave and the instructions
// lifted as a stop, a system call or a silent Unknown). Anything else is
// lifted as Unknown with a warning.
//
// Register versions count definitions per block and restart in every block:
// graphs have no merge operations, so a version only ever orders the reads
// and writes inside one block. Within one instruction every source is read
// before any destination takes its next version, so 'add rax, rax' reads
// version 0 twice and defines version 1.
//
// Known limits: widths are ignored (every value is 64 bits), a destination
// that names no register (a memory operand of add, pop, inc...) writes rax,
// and an indirect jmp is lifted as a call whose return address is 0.
#include <algorithm>

#include "base/byte_search.h"
#include "base/log.h"
#include "base/name_key.h"
#include "base/utf8.h"
#include "ir/ir.h"
#include "ir/stack_buffer.h"

namespace vesk {
namespace {

enum class Rule : uint8_t {
  None, Nop, Ret, Move, Lea, Binary, Mul, Unary, Cmp, Test, Push, Pop, Jump, Call,
  Cmov, SetCc, Jcc,
  Inc, Dec, Leave, Silent, Halt, Syscall,
};

// Mnemonics are looked up by packed key in tables A and B.
// Guard: LiftLog.EachRuleAndFallBack (tests/ir/lift_test.cpp), with the table itself held by
// NameTable.LookupsAgreeWithASearchThroughTheEntries; gain not measured on its own.
using RuleTable = NameTable<Rule, 128>;

// Table A: tried before the mnemonic beginnings.
constexpr RuleTable::Entry kTableAEntries[] = {
    {"nop", Rule::Nop}, {"fnop", Rule::Nop}, {"pause", Rule::Nop}, {"endbr64", Rule::Nop},
    {"endbr32", Rule::Nop},
    {"ret", Rule::Ret}, {"retn", Rule::Ret}, {"retf", Rule::Ret},
    {"mov", Rule::Move}, {"movq", Rule::Move}, {"movd", Rule::Move}, {"movzx", Rule::Move},
    {"movsx", Rule::Move}, {"movsxd", Rule::Move}, {"movabs", Rule::Move},
    {"lea", Rule::Lea},
    {"add", Rule::Binary}, {"sub", Rule::Binary}, {"and", Rule::Binary}, {"or", Rule::Binary},
    {"xor", Rule::Binary}, {"shl", Rule::Binary}, {"sal", Rule::Binary}, {"shr", Rule::Binary},
    {"sar", Rule::Binary}, {"imul", Rule::Binary},
    {"mul", Rule::Mul},
    {"not", Rule::Unary}, {"neg", Rule::Unary},
    {"cmp", Rule::Cmp},
    {"test", Rule::Test},
    {"push", Rule::Push},
    {"pop", Rule::Pop},
    {"jmp", Rule::Jump},
    {"call", Rule::Call},
};
constexpr RuleTable kTableA(kTableAEntries);

Rule prefix_rule(std::string_view mnemonic) {
  if (mnemonic.starts_with("cmov")) return Rule::Cmov;
  if (mnemonic.starts_with("set")) return Rule::SetCc;
  if (mnemonic.starts_with("j")) return Rule::Jcc;
  return Rule::None;
}

// Table B: tried after the mnemonic beginnings.
constexpr RuleTable::Entry kTableBEntries[] = {
    {"inc", Rule::Inc},
    {"dec", Rule::Dec},
    {"leave", Rule::Leave},
    {"xchg", Rule::Silent}, {"cdq", Rule::Silent}, {"cdqe", Rule::Silent}, {"cqo", Rule::Silent},
    {"cwd", Rule::Silent}, {"cbw", Rule::Silent}, {"cwde", Rule::Silent},
    {"int3", Rule::Halt}, {"ud2", Rule::Halt}, {"hlt", Rule::Halt}, {"int", Rule::Halt},
    {"syscall", Rule::Syscall},
};
constexpr RuleTable kTableB(kTableBEntries);

// The smallest operand count each rule lifts; below it the instruction is a
// silent Unknown. Binary, Mul and Unary decide for themselves.
size_t needs(Rule rule) {
  switch (rule) {
    case Rule::Move: case Rule::Lea: case Rule::Cmp: case Rule::Test: case Rule::Cmov: return 2;
    case Rule::Push: case Rule::Pop: case Rule::Jump: case Rule::Call: case Rule::SetCc:
    case Rule::Inc: case Rule::Dec:
      return 1;
    default: return 0;
  }
}

bool has_bracket(std::string_view text) { return contains(text, '['); }

Operand read_reg(Reg reg, const VersionMap& map) { return SsaReg{reg, current_version(map, reg)}; }

SsaReg define(Reg reg, VersionMap& map) { return SsaReg{reg, next_version(map, reg)}; }

op::Unknown unknown(std::string_view mnemonic, uint64_t address) {
  return op::Unknown{std::string(mnemonic), address};
}

template <typename Emit>
void lift_move(const std::vector<std::string_view>& ops, VersionMap& map, Emit&& emit) {
  const bool to_memory = has_bracket(ops[0]);
  const bool from_memory = has_bracket(ops[1]);
  if (to_memory && !from_memory) {
    Operand mem = parse_memory_operand(ops[0], map);
    Operand src = parse_operand(ops[1], map);
    return emit(op::Store{std::move(mem), std::move(src)});
  }
  if (from_memory && !to_memory) {
    Operand mem = parse_memory_operand(ops[1], map);
    return emit(op::Load{std::move(mem), define(destination_register(ops[0]), map)});
  }
  Operand src = parse_operand(ops[1], map);
  return emit(op::Mov{std::move(src), define(destination_register(ops[0]), map)});
}

template <typename Emit>
void lift_jump(std::string_view target, const VersionMap& map, Emit&& emit) {
  if (const std::optional<int64_t> value = parse_immediate(target))
    return emit(op::Jmp{static_cast<uint64_t>(*value)});
  if (has_bracket(target)) return emit(op::Call{Indirect{parse_memory_operand(target, map)}, 0});
  if (const std::optional<Reg> reg = parse_register(target))
    return emit(op::Call{Indirect{read_reg(*reg, map)}, 0});
  return emit(op::Jmp{0});
}

template <typename Emit>
void lift_call(std::string_view target, uint64_t return_address, const VersionMap& map,
               Emit&& emit) {
  op::Call call{Direct{0}, return_address};
  if (has_bracket(target))
    call.target.emplace<Indirect>(Indirect{parse_memory_operand(target, map)});
  else if (const std::optional<Reg> reg = parse_register(target))
    call.target.emplace<Indirect>(Indirect{read_reg(*reg, map)});
  else if (const std::optional<int64_t> value = parse_immediate(target))
    call.target.emplace<Direct>(Direct{static_cast<uint64_t>(*value)});
  else
    call.target.emplace<Named>(Named{std::string(target)});
  emit(std::move(call));
}

// The bodies of lift_binary and lift_unary. Here and below, `emit` takes
// the finished operation, so that the lifter builds it in its slot of the
// block instead of moving it there.
template <typename Emit>
void emit_binary(std::string_view name, const std::vector<std::string_view>& operands,
                 uint64_t address, VersionMap& map, Emit&& emit) {
  enum class Kind : uint8_t { Add, Sub, Mul, And, Or, Xor, Shl, Shr };
  Kind kind;
  switch (name_key(name)) {
    case name_key("add"): kind = Kind::Add; break;
    case name_key("sub"): kind = Kind::Sub; break;
    case name_key("mul"): case name_key("imul"): kind = Kind::Mul; break;
    case name_key("and"): kind = Kind::And; break;
    case name_key("or"): kind = Kind::Or; break;
    case name_key("xor"): kind = Kind::Xor; break;
    case name_key("shl"): case name_key("sal"): kind = Kind::Shl; break;
    case name_key("shr"): case name_key("sar"): kind = Kind::Shr; break;
    default: return emit(unknown(name, address));
  }
  if (operands.size() < 2) return emit(unknown(name, address));
  Operand rhs = parse_operand(operands.back(), map);
  Operand lhs = parse_operand(operands.size() == 2 ? operands[0] : operands[1], map);
  const SsaReg dst = define(destination_register(operands[0]), map);
  switch (kind) {
    case Kind::Add: return emit(op::Add{std::move(lhs), std::move(rhs), dst});
    case Kind::Sub: return emit(op::Sub{std::move(lhs), std::move(rhs), dst});
    case Kind::Mul: return emit(op::Mul{std::move(lhs), std::move(rhs), dst});
    case Kind::And: return emit(op::And{std::move(lhs), std::move(rhs), dst});
    case Kind::Or: return emit(op::Or{std::move(lhs), std::move(rhs), dst});
    case Kind::Xor: return emit(op::Xor{std::move(lhs), std::move(rhs), dst});
    case Kind::Shl: return emit(op::Shl{std::move(lhs), std::move(rhs), dst});
    case Kind::Shr: break;
  }
  return emit(op::Shr{std::move(lhs), std::move(rhs), dst});
}

template <typename Emit>
void emit_unary(std::string_view name, const std::vector<std::string_view>& operands,
                uint64_t address, VersionMap& map, Emit&& emit) {
  const bool is_not = name == "not";
  if ((!is_not && name != "neg") || operands.empty() || has_bracket(operands[0]))
    return emit(unknown(name, address));
  const Reg reg = destination_register(operands[0]);
  Operand src = read_reg(reg, map);
  const SsaReg dst = define(reg, map);
  if (is_not) return emit(op::Not{std::move(src), dst});
  return emit(op::Neg{std::move(src), dst});
}

// Every rule but "leave" and the lock form: one operation.
template <typename Emit>
void lift_rule(Rule rule, std::string_view mnemonic, const std::vector<std::string_view>& ops,
               const Instruction& insn, VersionMap& map, Emit&& emit) {
  const uint64_t address = insn.address;
  const uint64_t next_address = insn.address + insn.size;
  if (ops.size() < needs(rule)) return emit(unknown(mnemonic, address));
  switch (rule) {
    case Rule::Nop: return emit(op::Nop{});
    case Rule::Ret: case Rule::Halt: return emit(op::Ret{});
    case Rule::Move: return lift_move(ops, map, emit);
    case Rule::Lea: {
      Operand mem = parse_memory_operand(ops[1], map);
      return emit(op::Lea{std::move(mem), define(destination_register(ops[0]), map)});
    }
    case Rule::Binary: return emit_binary(mnemonic, ops, address, map, emit);
    case Rule::Mul: {
      if (ops.size() != 1) return emit_binary("imul", ops, address, map, emit);
      Operand rhs = parse_operand(ops[0], map);
      Operand lhs = read_reg(Reg::Rax, map);
      return emit(op::Mul{std::move(lhs), std::move(rhs), define(Reg::Rax, map)});
    }
    case Rule::Unary: return emit_unary(mnemonic, ops, address, map, emit);
    case Rule::Cmp: case Rule::Test: {
      Operand lhs = parse_operand(ops[0], map);
      Operand rhs = parse_operand(ops[1], map);
      if (rule == Rule::Cmp) return emit(op::Cmp{std::move(lhs), std::move(rhs)});
      return emit(op::Test{std::move(lhs), std::move(rhs)});
    }
    case Rule::Push: return emit(op::Push{parse_operand(ops[0], map)});
    case Rule::Pop: return emit(op::Pop{define(destination_register(ops[0]), map)});
    case Rule::Jump: return lift_jump(ops[0], map, emit);
    case Rule::Call: return lift_call(ops[0], next_address, map, emit);
    case Rule::Cmov: {
      const Condition cond = parse_condition(mnemonic.substr(4));
      Operand src = parse_operand(ops[1], map);
      return emit(op::Cmov{std::move(src), define(destination_register(ops[0]), map), cond});
    }
    case Rule::SetCc: {
      const Condition cond = parse_condition(mnemonic.substr(3));
      return emit(op::SetCc{define(destination_register(ops[0]), map), cond});
    }
    case Rule::Jcc: {
      const Condition cond = parse_condition(mnemonic);
      const std::optional<int64_t> target = ops.empty() ? std::nullopt : parse_immediate(ops[0]);
      return emit(op::Jcc{static_cast<uint64_t>(target.value_or(0)), next_address, cond});
    }
    case Rule::Inc: case Rule::Dec: {
      const Reg reg = destination_register(ops[0]);
      Operand lhs = read_reg(reg, map);
      if (rule == Rule::Inc) return emit(op::Add{std::move(lhs), Imm{1}, define(reg, map)});
      return emit(op::Sub{std::move(lhs), Imm{1}, define(reg, map)});
    }
    case Rule::Syscall: return emit(op::Call{Named{"syscall"}, next_address});
    case Rule::Silent: case Rule::Leave: case Rule::None: break;
  }
  return emit(unknown(mnemonic, address));
}

bool is_leave(std::string_view mnemonic) {
  return mnemonic.size() == 5 && folded_name_key(mnemonic) == name_key("leave");
}

// Builds the operation in its slot of the block.
// Guard: LiftLog.EachRuleAndFallBack (tests/ir/lift_test.cpp), against operations built plainly;
// gain not measured on its own.
template <typename Op>
void append(std::vector<IrInstruction>& out, Op&& op, uint64_t address) {
  using Type = std::decay_t<Op>;
  out.emplace_back(std::in_place_type<Type>, static_cast<Type&&>(op), address);
}

void lift_instruction(const Instruction& insn, VersionMap& map,
                      std::vector<std::string_view>& ops, std::vector<IrInstruction>& out) {
  StackBuffer<32> buffer;
  char* lowered = buffer.get(insn.mnemonic.size());
  for (size_t i = 0; i < insn.mnemonic.size(); ++i) lowered[i] = ascii_lower(insn.mnemonic[i]);
  std::string_view mnemonic(lowered, insn.mnemonic.size());
  bool lock = false;
  while (mnemonic.starts_with("lock ")) {
    lock = true;
    mnemonic.remove_prefix(5);
  }
  split_operands(insn.op_str, ops);
  const uint64_t address = insn.address;

  if (lock) {
    if (ops.size() < 2) {
      append(out, unknown(mnemonic, address), address);
      return;
    }
    Operand dst = parse_operand(ops[0], map);
    Operand src = parse_operand(ops[1], map);
    append(out, op::AtomicRmw{std::string(mnemonic), std::move(dst), std::move(src)}, address);
    return;
  }

  const uint64_t key = name_key(mnemonic);
  Rule rule = kTableA.get(key, Rule::None);
  if (rule == Rule::None) rule = prefix_rule(mnemonic);
  if (rule == Rule::None) rule = kTableB.get(key, Rule::None);
  if (rule == Rule::None) {
    log::warn(log::kIr, "Unknown instruction '{}' at 0x{:x}, emitting Unknown opcode", mnemonic,
              address);
    append(out, unknown(mnemonic, address), address);
    return;
  }
  if (rule == Rule::Leave) {
    Operand frame = read_reg(Reg::Rbp, map);
    append(out, op::Mov{std::move(frame), define(Reg::Rsp, map)}, address);
    append(out, op::Pop{define(Reg::Rbp, map)}, address);
    return;
  }
  lift_rule(rule, mnemonic, ops, insn, map,
            [&](auto&& op) { append(out, std::forward<decltype(op)>(op), address); });
}

// The first ',', '[' or ']' in [p, last), else last; most bytes are none of them.
// Guard: SplitOperands.LongTextsAtEveryDelimiterPosition (tests/ir/lift_test.cpp); gain not
// measured on its own.
inline const char* find_delimiter(const char* p, const char* last) {
  return find_first(
      p, last,
      [](uint64_t word) {
        return bytes_equal(word, ',') | bytes_equal(word, '[') | bytes_equal(word, ']');
      },
      [](char c) { return c == ',' || c == '[' || c == ']'; });
}

}  // namespace

void split_operands(std::string_view op_str, std::vector<std::string_view>& out) {
  out.clear();
  const std::string_view text = trim(op_str);
  // The delimiters are ASCII, so bytes serve as characters even in UTF-8 text.
  const char* const last = text.data() + text.size();
  const char* begin = text.data();
  size_t depth = 0;
  for (const char* p = begin;; ++p) {
    p = find_delimiter(p, last);
    if (p == last) break;
    if (*p == ',') {
      if (depth == 0) {
        if (const std::string_view piece = trim({begin, static_cast<size_t>(p - begin)});
            !piece.empty())
          out.push_back(piece);
        begin = p + 1;
      }
    } else if (*p == '[') {
      ++depth;
    } else if (depth > 0) {
      --depth;
    }
  }
  if (begin < last) {
    if (const std::string_view piece = trim({begin, static_cast<size_t>(last - begin)});
        !piece.empty())
      out.push_back(piece);
  }
}

std::vector<std::string_view> split_operands(std::string_view op_str) {
  std::vector<std::string_view> out;
  split_operands(op_str, out);
  return out;
}

IrOp lift_binary(std::string_view name, const std::vector<std::string_view>& operands,
                 uint64_t address, VersionMap& map) {
  IrOp result;
  emit_binary(name, operands, address, map,
              [&](auto&& op) { result = std::forward<decltype(op)>(op); });
  return result;
}

IrOp lift_unary(std::string_view name, const std::vector<std::string_view>& operands,
                uint64_t address, VersionMap& map) {
  IrOp result;
  emit_unary(name, operands, address, map,
             [&](auto&& op) { result = std::forward<decltype(op)>(op); });
  return result;
}

IrFunction lift_function(const Cfg& cfg) {
  IrFunction function;
  function.name = cfg.name;
  function.start = cfg.start;
  function.entry = cfg.entry;
  function.blocks.reserve(cfg.blocks.size());
  function.block_starts.reserve(cfg.blocks.size());
  std::vector<std::string_view> operands;  // one list reused by every instruction
  for (size_t key = 0; key < cfg.blocks.size(); ++key) {
    const BasicBlock& source = cfg.blocks[key];
    VersionMap map;  // versions restart in every block
    function.block_starts.push_back(source.start);
    IrBlock block;
    block.index = key;
    block.start = source.start;
    size_t leaves = 0;  // each gives one element more
    for (const Instruction& insn : source.instructions) leaves += is_leave(insn.mnemonic);
    block.instructions.reserve(source.instructions.size() + leaves);
    for (const Instruction& insn : source.instructions)
      lift_instruction(insn, map, operands, block.instructions);
    function.blocks.push_back(std::move(block));
  }
  if (log::enabled(log::Level::Info, log::kIr)) {
    size_t total = 0;
    for (const IrBlock& block : function.blocks) total += block.instructions.size();
    log::info(log::kIr, "Lifted function '{}' at 0x{:x}: {} blocks, {} total IR instructions",
              function.name, function.start, function.blocks.size(), total);
  }
  return function;
}

}  // namespace vesk
