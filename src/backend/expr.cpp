// C expression text: register names, operands, addresses, condition codes
// and identifiers.
//
// The generated C keeps every register in the global record `cpu` and reads
// memory through casts of 64-bit integers to `uint64_t*`, so every operand is
// a whole 64-bit value and every memory access is 8 bytes wide: the IR keeps
// no operand width. Versions never reach the text.
//
// The flag word is a comparison summary (1 equal, 2 unsigned below, 4 signed
// less), so each condition is a fixed expression over it. Sign, overflow and
// parity have no bit of their own and test the whole word.
#include <fmt/format.h>

#include <cstring>
#include <iterator>

#include "backend/backend.h"
#include "backend/writer.h"
#include "base/utf8.h"

namespace vesk {
namespace {

constexpr std::array<std::string_view, 18> kRegisterNames = {
    "cpu.rax", "cpu.rbx", "cpu.rcx", "cpu.rdx", "cpu.rsi", "cpu.rdi",
    "cpu.rsp", "cpu.rbp", "cpu.r8",  "cpu.r9",  "cpu.r10", "cpu.r11",
    "cpu.r12", "cpu.r13", "cpu.r14", "cpu.r15", "cpu.rflags", "tmp",
};
static_assert(kRegisterNames.size() == size_t{Reg::Tmp} + 1, "one name per register kind");

constexpr std::array<std::string_view, 16> kConditionTexts = {
    "(cpu.rflags & 1)",                           // Equal
    "(!(cpu.rflags & 1))",                        // NotEqual
    "(cpu.rflags & 4)",                           // Less
    "((cpu.rflags & 1) || (cpu.rflags & 4))",     // LessEqual
    "(!(cpu.rflags & 1) && !(cpu.rflags & 4))",   // Greater
    "(!(cpu.rflags & 4))",                        // GreaterEqual
    "(cpu.rflags & 2)",                           // Below
    "((cpu.rflags & 1) || (cpu.rflags & 2))",     // BelowEqual
    "(!(cpu.rflags & 1) && !(cpu.rflags & 2))",   // Above
    "(!(cpu.rflags & 2))",                        // AboveEqual
    "(cpu.rflags)",                               // Sign
    "(!cpu.rflags)",                              // NotSign
    "(cpu.rflags)",                               // Overflow
    "(!cpu.rflags)",                              // NotOverflow
    "(cpu.rflags)",                               // Parity
    "(!cpu.rflags)",                              // NotParity
};
static_assert(kConditionTexts.size() == static_cast<size_t>(Condition::NotParity) + 1);

// Magnitude of a negative value as unsigned, so that -2^63 needs no special case.
constexpr uint64_t magnitude(int64_t value) { return uint64_t{0} - static_cast<uint64_t>(value); }

constexpr bool is_identifier_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// One "_" per character that is not an ASCII letter, digit or "_", written
// at `out`, which has room for text.size() + 5 bytes; returns the end.
// `text` is well-formed UTF-8, so every byte that is not a continuation
// byte begins exactly one character.
char* sanitize_into(char* out, std::string_view text) {
  char* const first = out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_identifier_char(c))
      *out++ = ch;
    else if ((c & 0xC0) != 0x80)
      *out++ = '_';
  }
  if (out == first) {
    std::memcpy(out, "_anon", 5);
    return out + 5;
  }
  if (*first >= '0' && *first <= '9') {
    std::memmove(first + 1, first, static_cast<size_t>(out - first));
    *first = '_';
    ++out;
  }
  return out;
}

// `name` itself when it is well-formed UTF-8, else its lossy form kept in
// `storage`: each ill-formed sequence counts as the one character that
// replaces it.
std::string_view well_formed(std::string_view name, std::string& storage) {
  if (is_valid_utf8(name)) return name;
  storage = utf8_lossy(name);
  return storage;
}

void append_sanitized(std::string& out, std::string_view valid) {
  const size_t old = out.size();
  out.resize(old + valid.size() + 5);
  out.resize(static_cast<size_t>(sanitize_into(out.data() + old, valid) - out.data()));
}

}  // namespace

std::string_view register_c_name(Reg reg) {
  const auto kind = static_cast<size_t>(reg.kind);
  return kind < kRegisterNames.size() ? kRegisterNames[kind] : kRegisterNames[Reg::Rax];
}

void write_address(CWriter& w, std::optional<Reg> base, std::optional<Reg> index,
                   uint8_t scale, int64_t disp) {
  bool any = false;
  auto separate = [&] {
    if (any) w.lit(" + ");
    any = true;
  };
  if (base) {
    separate();
    w.lit("(uintptr_t)");
    w.text(register_c_name(*base));
  }
  if (index) {
    separate();
    w.lit("(uintptr_t)");
    w.text(register_c_name(*index));
    if (scale > 1) {
      w.lit(" * ");
      w.decimal(scale);
    }
  }
  if (disp > 0) {
    separate();
    w.lit("0x");
    w.hex(static_cast<uint64_t>(disp));
  } else if (disp < 0) {
    separate();
    w.lit("(-0x");
    w.hex(magnitude(disp));
    w.lit("LL)");
  }
  if (!any) w.ch('0');
}

void write_operand(CWriter& w, const Operand& operand) {
  if (const auto* mem = std::get_if<MemOperand>(&operand)) {
    w.lit("*(uint64_t*)(");
    write_address(w, mem->base ? std::optional<Reg>(mem->base->reg) : std::nullopt,
                  mem->index ? std::optional<Reg>(mem->index->reg) : std::nullopt, mem->scale,
                  mem->disp);
    w.ch(')');
  } else if (const auto* reg = std::get_if<SsaReg>(&operand)) {
    w.text(register_c_name(reg->reg));
  } else {
    const int64_t value = std::get<Imm>(operand).value;
    if (value < 0) {
      w.lit("(-0x");
      w.hex(magnitude(value));
      w.lit("LL)");
    } else {
      w.lit("0x");
      w.hex(static_cast<uint64_t>(value));
      w.lit("ULL");
    }
  }
}

void write_identifier(CWriter& w, std::string_view name) {
  std::string storage;
  const std::string_view valid = well_formed(name, storage);
  if (w.room_for(valid.size() + 5))
    w.advance_to(sanitize_into(w.cursor(), valid));
  else
    append_sanitized(w.string(), valid);  // too long for the buffer, which is now empty
}

void append_address(std::string& out, std::optional<Reg> base, std::optional<Reg> index,
                    uint8_t scale, int64_t disp) {
  CWriter w(out);
  w.begin_piece();
  write_address(w, base, index, scale, disp);
}

void append_operand(std::string& out, const Operand& operand) {
  CWriter w(out);
  w.begin_piece();
  write_operand(w, operand);
}

std::string format_operand(const Operand& operand) {
  std::string out;
  append_operand(out, operand);
  return out;
}

std::string format_address(std::optional<Reg> base, std::optional<Reg> index, uint8_t scale,
                           int64_t disp) {
  std::string out;
  append_address(out, base, index, scale, disp);
  return out;
}

std::string_view condition_text(Condition cond) {
  const auto value = static_cast<size_t>(cond);
  return value < kConditionTexts.size() ? kConditionTexts[value] : kConditionTexts[0];
}

std::string condition_to_c(Condition cond) { return std::string(condition_text(cond)); }

void append_identifier(std::string& out, std::string_view name) {
  std::string storage;
  append_sanitized(out, well_formed(name, storage));
}

std::string sanitize_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 1);
  append_identifier(out, name);
  return out;
}

}  // namespace vesk
