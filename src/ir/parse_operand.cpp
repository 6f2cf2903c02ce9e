// Operand and condition texts, as capstone prints them in Intel syntax, into
// IR values. Every routine returns a fixed default for text it cannot read;
// only an unreadable operand and an unknown condition suffix say so in the log.
//
// Addresses are read the simple way: the bracketed text is cut into terms at
// "+" (after "a - b" has become "a + -b"), a register term is the base or the
// index, "r*n" or "n*r" is the scaled index and every other term adds its
// number to the displacement. rip and segment registers are no registers here,
// so '[rip + 0x10]' is just the displacement 0x10.
#include "frontend/text.h"
#include "ir/ir.h"
#include "ir/short_text.h"
#include "main/log.h"

namespace vesk {
namespace {

using ir_detail::ascii_lower;
using ir_detail::folded_name_key;
using ir_detail::name_key;
using ir_detail::Scratch;

constexpr uint64_t K(std::string_view name) { return name_key(name); }

// The register names, all lengths at once; the key holds the length.
std::optional<Reg> register_by_name(std::string_view text) {
  switch (folded_name_key(text)) {
    case K("ax"): case K("al"): case K("ah"): case K("rax"): case K("eax"): return Reg::Rax;
    case K("bx"): case K("bl"): case K("bh"): case K("rbx"): case K("ebx"): return Reg::Rbx;
    case K("cx"): case K("cl"): case K("ch"): case K("rcx"): case K("ecx"): return Reg::Rcx;
    case K("dx"): case K("dl"): case K("dh"): case K("rdx"): case K("edx"): return Reg::Rdx;
    case K("si"): case K("rsi"): case K("esi"): case K("sil"): return Reg::Rsi;
    case K("di"): case K("rdi"): case K("edi"): case K("dil"): return Reg::Rdi;
    case K("sp"): case K("rsp"): case K("esp"): case K("spl"): return Reg::Rsp;
    case K("bp"): case K("rbp"): case K("ebp"): case K("bpl"): return Reg::Rbp;
    case K("r8"): case K("r8d"): case K("r8w"): case K("r8b"): return Reg::R8;
    case K("r9"): case K("r9d"): case K("r9w"): case K("r9b"): return Reg::R9;
    case K("r10"): case K("r10d"): case K("r10w"): case K("r10b"): return Reg::R10;
    case K("r11"): case K("r11d"): case K("r11w"): case K("r11b"): return Reg::R11;
    case K("r12"): case K("r12d"): case K("r12w"): case K("r12b"): return Reg::R12;
    case K("r13"): case K("r13d"): case K("r13w"): case K("r13b"): return Reg::R13;
    case K("r14"): case K("r14d"): case K("r14w"): case K("r14b"): return Reg::R14;
    case K("r15"): case K("r15d"): case K("r15w"): case K("r15b"): return Reg::R15;
    case K("flags"): case K("rflags"): case K("eflags"): return Reg::Rflags;
    default: return std::nullopt;
  }
}

// The size words in the order they are tried; each ends in one blank.
constexpr std::string_view kSizeWords[] = {
    "xmmword ptr ", "ymmword ptr ", "zmmword ptr ",
    "tbyte ptr ", "tword ptr ", "oword ptr ", "qword ptr ", "dword ptr ",
    "word ptr ", "byte ptr ",
};

bool starts_with_folded(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i)
    if (ascii_lower(text[i]) != lower_prefix[i]) return false;
  return true;
}

int digit_value(char c, unsigned base) {
  int d;
  if (c >= '0' && c <= '9')
    d = c - '0';
  else if (c >= 'a' && c <= 'f')
    d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    d = c - 'A' + 10;
  else
    return -1;
  return d < static_cast<int>(base) ? d : -1;
}

// One optional sign, then one or more digits of `base`; the value must lie in
// the signed 64-bit range.
std::optional<int64_t> convert_signed(std::string_view s, unsigned base) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (const char c : s) {
    const int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    if (value > (limit - static_cast<uint64_t>(d)) / base) return std::nullopt;
    value = value * base + static_cast<uint64_t>(d);
  }
  return static_cast<int64_t>(negative ? 0 - value : value);
}

bool has_hex_prefix(std::string_view s) {
  return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

// Replaces every non-overlapping `from`, left to right, by `to`; returns the
// length written. `out` must hold the worst case of every byte in a match.
size_t replace_all(std::string_view in, std::string_view from, std::string_view to, char* out) {
  size_t n = 0;
  size_t i = 0;
  while (i < in.size()) {
    if (in.compare(i, from.size(), from) == 0) {
      to.copy(out + n, to.size());
      n += to.size();
      i += from.size();
    } else {
      out[n++] = in[i++];
    }
  }
  return n;
}

// The address text of a memory operand: between the first "[" and the last
// "]", or everything behind the leading "["s when no "]" closes it.
std::string_view address_text(std::string_view s) {
  const size_t open = s.find('[');
  if (open == std::string_view::npos) return s;
  const size_t close = s.rfind(']');
  if (close != std::string_view::npos && close > open) return trim(s.substr(open + 1, close - open - 1));
  if (close == std::string_view::npos) {
    const size_t first = s.find_first_not_of('[');
    return trim(first == std::string_view::npos ? std::string_view{} : s.substr(first));
  }
  // A "]" only before the first "[": read what follows the "[", as if unclosed.
  return trim(s.substr(open + 1));
}

void add_term(std::string_view term, const VersionMap& map, MemOperand& mem) {
  if (const size_t star = term.find('*'); star != std::string_view::npos) {
    if (term.find('*', star + 1) != std::string_view::npos) return;  // not exactly two parts
    std::string_view reg_part = term.substr(0, star);
    std::string_view factor = term.substr(star + 1);
    std::optional<Reg> reg = parse_register(reg_part);
    if (!reg) {
      std::swap(reg_part, factor);
      reg = parse_register(reg_part);
    }
    if (!reg) return;
    mem.index = SsaReg{*reg, current_version(map, *reg)};
    const std::optional<int64_t> scale = parse_immediate(factor);
    mem.scale = scale ? static_cast<uint8_t>(static_cast<uint64_t>(*scale) & 0xFF) : 1;
    return;
  }
  const size_t name = term.find_first_not_of('-');
  if (const std::optional<Reg> reg =
          parse_register(name == std::string_view::npos ? std::string_view{} : term.substr(name))) {
    if (!mem.base)
      mem.base = SsaReg{*reg, current_version(map, *reg)};
    else if (!mem.index)
      mem.index = SsaReg{*reg, current_version(map, *reg)};
    return;
  }
  if (const std::optional<int64_t> value = parse_immediate(term))
    mem.disp = static_cast<int64_t>(static_cast<uint64_t>(mem.disp) + static_cast<uint64_t>(*value));
}

}  // namespace

std::optional<Reg> parse_register(std::string_view text) { return register_by_name(trim(text)); }

std::optional<int64_t> parse_immediate(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  if (t[0] == '-') {
    const std::string_view rest = trim(t.substr(1));
    const std::optional<int64_t> value =
        has_hex_prefix(rest) ? convert_signed(rest.substr(2), 16) : convert_signed(rest, 10);
    if (!value) return std::nullopt;
    return static_cast<int64_t>(0 - static_cast<uint64_t>(*value));
  }
  if (has_hex_prefix(t)) {
    // The unsigned hexadecimal reading of branch targets is exactly this one.
    const std::optional<uint64_t> bits = parse_hex_target(t);
    if (!bits) return std::nullopt;
    return static_cast<int64_t>(*bits);
  }
  return convert_signed(t, 10);
}

std::string_view strip_size_prefix(std::string_view text) {
  if (text.size() < kSizeWords[std::size(kSizeWords) - 1].size()) return text;
  for (const std::string_view word : kSizeWords)
    if (starts_with_folded(text, word)) return text.substr(word.size());
  return text;
}

Operand parse_memory_operand(std::string_view text, const VersionMap& map) {
  const std::string_view address = address_text(strip_size_prefix(trim(text)));

  // "a - b" becomes "a + -b" in two rewrites, so that every term splits at "+".
  std::string_view rewritten = address;
  Scratch<192> first;
  Scratch<288> second;
  if (address.find('-') != std::string_view::npos) {
    char* out1 = first.get(address.size() + address.size() / 3 + 1);
    const std::string_view step1(out1, replace_all(address, " - ", " + -", out1));
    char* out2 = second.get(step1.size() + step1.size() / 2 + 1);
    rewritten = std::string_view(out2, replace_all(step1, "- ", "+ -", out2));
  }

  MemOperand mem;
  size_t begin = 0;
  while (begin <= rewritten.size()) {
    size_t end = rewritten.find('+', begin);
    if (end == std::string_view::npos) end = rewritten.size();
    const std::string_view term = trim(rewritten.substr(begin, end - begin));
    if (!term.empty()) add_term(term, map, mem);
    begin = end + 1;
  }
  return mem;
}

Operand parse_operand(std::string_view text, const VersionMap& map) {
  const std::string_view t = trim(text);
  if (t.find('[') != std::string_view::npos) return parse_memory_operand(t, map);
  if (const std::optional<Reg> reg = parse_register(t)) return SsaReg{*reg, current_version(map, *reg)};
  if (const std::optional<int64_t> value = parse_immediate(t)) return Imm{*value};
  log::warn(log::kIr, "Cannot parse operand '{}', treating as Imm(0)", t);
  return Imm{0};
}

Condition parse_condition(std::string_view text) {
  const std::string_view suffix = !text.empty() && text[0] == 'j' ? text.substr(1) : text;
  switch (name_key(suffix)) {
    case K("e"): case K("z"): return Condition::Equal;
    case K("ne"): case K("nz"): return Condition::NotEqual;
    case K("l"): case K("nge"): return Condition::Less;
    case K("le"): case K("ng"): return Condition::LessEqual;
    case K("g"): case K("nle"): return Condition::Greater;
    case K("ge"): case K("nl"): return Condition::GreaterEqual;
    case K("b"): case K("c"): case K("nae"): return Condition::Below;
    case K("be"): case K("na"): return Condition::BelowEqual;
    case K("a"): case K("nbe"): return Condition::Above;
    case K("ae"): case K("nb"): case K("nc"): return Condition::AboveEqual;
    case K("s"): return Condition::Sign;
    case K("ns"): return Condition::NotSign;
    case K("o"): return Condition::Overflow;
    case K("no"): return Condition::NotOverflow;
    case K("p"): case K("pe"): return Condition::Parity;
    case K("np"): case K("po"): return Condition::NotParity;
    default: break;
  }
  log::warn(log::kIr, "Unknown condition suffix '{}', defaulting to Equal", suffix);
  return Condition::Equal;
}

}  // namespace vesk
