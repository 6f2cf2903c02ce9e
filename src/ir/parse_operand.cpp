// Operand and condition texts, as capstone prints them in Intel syntax, into
// IR values. Every routine returns a fixed default for text it cannot read;
// only an unreadable operand and an unknown condition suffix say so in the log.
//
// Addresses are read the simple way: the bracketed text is cut into terms at
// "+" (after "a - b" has become "a + -b"), a register term is the base or the
// index, "r*n" or "n*r" is the scaled index and every other term adds its
// number to the displacement. rip and segment registers are no registers here,
// so '[rip + 0x10]' is just the displacement 0x10.
//
// The register an operation writes (destination_register) is read here too,
// beside the register table, since nearly every instruction asks for one.
#include <algorithm>
#include <array>
#include <cstring>

#include "base/byte_search.h"
#include "base/check.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/name_key.h"
#include "base/utf8.h"
#include "ir/ir.h"
#include "ir/stack_buffer.h"

namespace vesk {
namespace {

// The register names by length, in lower case.
using RegisterTable = NameTable<uint8_t, 256>;
constexpr RegisterTable::Entry kRegisterNames[] = {
    {"ax", Reg::Rax}, {"al", Reg::Rax}, {"ah", Reg::Rax}, {"bx", Reg::Rbx}, {"bl", Reg::Rbx},
    {"bh", Reg::Rbx}, {"cx", Reg::Rcx}, {"cl", Reg::Rcx}, {"ch", Reg::Rcx}, {"dx", Reg::Rdx},
    {"dl", Reg::Rdx}, {"dh", Reg::Rdx}, {"si", Reg::Rsi}, {"di", Reg::Rdi}, {"sp", Reg::Rsp},
    {"bp", Reg::Rbp}, {"r8", Reg::R8}, {"r9", Reg::R9},

    {"rax", Reg::Rax}, {"eax", Reg::Rax}, {"rbx", Reg::Rbx}, {"ebx", Reg::Rbx},
    {"rcx", Reg::Rcx}, {"ecx", Reg::Rcx}, {"rdx", Reg::Rdx}, {"edx", Reg::Rdx},
    {"rsi", Reg::Rsi}, {"esi", Reg::Rsi}, {"sil", Reg::Rsi}, {"rdi", Reg::Rdi},
    {"edi", Reg::Rdi}, {"dil", Reg::Rdi}, {"rsp", Reg::Rsp}, {"esp", Reg::Rsp},
    {"spl", Reg::Rsp}, {"rbp", Reg::Rbp}, {"ebp", Reg::Rbp}, {"bpl", Reg::Rbp},
    {"r8d", Reg::R8}, {"r8w", Reg::R8}, {"r8b", Reg::R8}, {"r9d", Reg::R9},
    {"r9w", Reg::R9}, {"r9b", Reg::R9}, {"r10", Reg::R10}, {"r11", Reg::R11},
    {"r12", Reg::R12}, {"r13", Reg::R13}, {"r14", Reg::R14}, {"r15", Reg::R15},

    {"r10d", Reg::R10}, {"r10w", Reg::R10}, {"r10b", Reg::R10}, {"r11d", Reg::R11},
    {"r11w", Reg::R11}, {"r11b", Reg::R11}, {"r12d", Reg::R12}, {"r12w", Reg::R12},
    {"r12b", Reg::R12}, {"r13d", Reg::R13}, {"r13w", Reg::R13}, {"r13b", Reg::R13},
    {"r14d", Reg::R14}, {"r14w", Reg::R14}, {"r14b", Reg::R14}, {"r15d", Reg::R15},
    {"r15w", Reg::R15}, {"r15b", Reg::R15},

    {"flags", Reg::Rflags},

    {"rflags", Reg::Rflags}, {"eflags", Reg::Rflags},
};
constexpr RegisterTable kRegisters(kRegisterNames);

constexpr uint8_t kNoRegister = 0xFF;

// The lengths and the first letter that register_code asks of a text
// before the table.
constexpr size_t kShortestRegisterName = 2;
constexpr size_t kLongestRegisterName = 6;
static_assert(std::ranges::all_of(kRegisterNames,
                                  [](const RegisterTable::Entry& entry) {
                                    return entry.name.size() >= kShortestRegisterName &&
                                           entry.name.size() <= kLongestRegisterName &&
                                           is_ascii_letter(entry.name[0]);
                                  }),
              "register_code's pre-filter must let every register name through");

// The Reg::Kind of a trimmed register name, or kNoRegister. A plain byte
// rather than an optional keeps this hot path in registers.
// Guard: ParseRegister.NamesOfEveryWidthAndCase (tests/ir/parse_test.cpp) and the
// static_assert above; gain not measured on its own.
inline uint8_t register_code(std::string_view text) {
  // Numbers and most other operand texts fail here, before the table.
  if (text.size() < kShortestRegisterName || text.size() > kLongestRegisterName ||
      !is_ascii_letter(text[0]))
    return kNoRegister;
  return kRegisters.get(folded_name_key(text), kNoRegister);
}

SsaReg read_register(uint8_t code, const VersionMap& map) {
  const Reg reg(static_cast<Reg::Kind>(code));
  return SsaReg{reg, current_version(map, reg)};
}

// The size words in the order they are tried, in lower case; each ends in
// one blank, and the last is the shortest.
constexpr std::string_view kSizeWords[] = {
    "xmmword ptr ", "ymmword ptr ", "zmmword ptr ",
    "tbyte ptr ", "tword ptr ", "oword ptr ", "qword ptr ", "dword ptr ",
    "word ptr ", "byte ptr ",
};
constexpr size_t kShortestSizeWord = kSizeWords[std::size(kSizeWords) - 1].size();

// The first letters of the size words, which strip_size_prefix lets through.
constexpr bool may_start_size_word(char lower) {
  switch (lower) {
    case 'x': case 'y': case 'z': case 't': case 'o': case 'q': case 'd': case 'w': case 'b':
      return true;
    default:
      return false;
  }
}
static_assert(std::ranges::all_of(kSizeWords,
                                  [](std::string_view word) {
                                    return may_start_size_word(word[0]) &&
                                           word.size() >= kShortestSizeWord &&
                                           word.back() == ' ' &&
                                           std::ranges::none_of(word, is_ascii_upper);
                                  }),
              "strip_size_prefix's pre-filter must let every size word through");

bool starts_with_folded(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  if (std::memcmp(text.data(), lower_prefix.data(), lower_prefix.size()) == 0) return true;
  for (size_t i = 0; i < lower_prefix.size(); ++i)
    if (ascii_lower(text[i]) != lower_prefix[i]) return false;
  return true;
}

int digit_value(char c, unsigned base) {
  const unsigned d = kDigitValues[static_cast<unsigned char>(c)];
  return d < base ? static_cast<int>(d) : -1;
}

// One optional sign, then one or more digits of `base`; the value must lie in
// the signed 64-bit range. Not parse_hex_digits: that one reads a bit pattern
// after "0x" with no sign but "+", this one a signed value, decimal or behind "-0x".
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
    if (d < 0 || __builtin_mul_overflow(value, uint64_t{base}, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(d), &value) || value > limit)
      return std::nullopt;
  }
  return static_cast<int64_t>(negative ? 0 - value : value);
}

bool has_hex_prefix(std::string_view s) {
  return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

// The two rewrites of a minus sign, each a left-to-right replacement of
// every non-overlapping match: " - " by " + -" (`spaced`), else "- " by "+ -".
// Matches are found from their "-", the rarest byte. Returns the length
// written. Each match adds one byte, so `out` must hold in.size() plus a
// third of it (spaced) or a half of it (otherwise).
size_t rewrite_minus(std::string_view in, bool spaced, char* out) {
  const std::string_view to = spaced ? " + -" : "+ -";
  size_t n = 0;
  size_t i = 0;  // first byte not yet copied
  for (size_t j = find_byte(in, '-'); j != std::string_view::npos;
       j = find_byte(in, '-', j + 1)) {
    if (j + 1 >= in.size() || in[j + 1] != ' ') continue;
    const size_t match = spaced ? j - 1 : j;
    if (spaced && (j < i + 1 || in[j - 1] != ' ')) continue;
    in.copy(out + n, match - i, i);
    n += match - i;
    to.copy(out + n, to.size());
    n += to.size();
    i = j + 2;
  }
  in.copy(out + n, in.size() - i, i);
  return n + in.size() - i;
}

// The address text of a memory operand: between the first "[" and the last
// "]", or everything behind the leading "["s when no "]" closes it.
std::string_view address_text(std::string_view s) {
  const size_t open = find_byte(s, '[');
  if (open == std::string_view::npos) return s;
  const size_t close = s.rfind(']');
  if (close != std::string_view::npos && close > open)
    return trim(s.substr(open + 1, close - open - 1));
  if (close == std::string_view::npos) {
    const size_t first = s.find_first_not_of('[');
    return trim(first == std::string_view::npos ? std::string_view{} : s.substr(first));
  }
  // A "]" only before the first "[": read what follows the "[", as if unclosed.
  return trim(s.substr(open + 1));
}

void add_term(std::string_view term, const VersionMap& map, MemOperand& mem) {
  if (const size_t star = find_byte(term, '*'); star != std::string_view::npos) {
    if (contains(term.substr(star + 1), '*')) return;  // not exactly two parts
    std::string_view reg_part = term.substr(0, star);
    std::string_view factor = term.substr(star + 1);
    uint8_t code = register_code(trim(reg_part));
    if (code == kNoRegister) {
      std::swap(reg_part, factor);
      code = register_code(trim(reg_part));
    }
    if (code == kNoRegister) return;
    mem.index = read_register(code, map);
    const std::optional<int64_t> scale = parse_immediate(factor);
    mem.scale = scale ? static_cast<uint8_t>(static_cast<uint64_t>(*scale) & 0xFF) : 1;
    return;
  }
  size_t name_start = 0;  // past the minus signs
  while (name_start < term.size() && term[name_start] == '-') ++name_start;
  if (const uint8_t code = register_code(trim(term.substr(name_start))); code != kNoRegister) {
    if (!mem.base)
      mem.base = read_register(code, map);
    else if (!mem.index)
      mem.index = read_register(code, map);
    return;
  }
  if (const std::optional<int64_t> value = parse_immediate(term))
    mem.disp =
        static_cast<int64_t>(static_cast<uint64_t>(mem.disp) + static_cast<uint64_t>(*value));
}

// The address text read term by term.
MemOperand read_address_terms(std::string_view address, const VersionMap& map) {
  // "a - b" becomes "a + -b" in two rewrites, so that every term splits at "+".
  std::string_view rewritten = address;
  StackBuffer<192> first;
  StackBuffer<288> second;
  if (contains(address, '-')) {
    // Written sequentially, so a result within the room never wrote past it.
    const size_t room1 = address.size() + address.size() / 3 + 1;
    char* out1 = first.get(room1);
    const std::string_view step1(out1, rewrite_minus(address, true, out1));
    VESK_ASSERT(step1.size() <= room1);
    const size_t room2 = step1.size() + step1.size() / 2 + 1;
    char* out2 = second.get(room2);
    rewritten = std::string_view(out2, rewrite_minus(step1, false, out2));
    VESK_ASSERT(rewritten.size() <= room2);
  }

  MemOperand mem;
  size_t begin = 0;
  while (begin <= rewritten.size()) {
    size_t end = find_byte(rewritten, '+', begin);
    if (end == std::string_view::npos) end = rewritten.size();
    const std::string_view term = trim(rewritten.substr(begin, end - begin));
    if (!term.empty()) add_term(term, map, mem);
    begin = end + 1;
  }
  return mem;
}

constexpr bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || is_decimal_digit(c); }

// The address forms capstone prints: registers, "register*n", "0x" numbers
// and decimal numbers joined by " + ", and numbers after " - ", read with
// the same result as read_address_terms. Returns false, leaving `out`
// alone, for any other text, which read_address_terms then takes.
// Guard: AddressShortcut.RealCapstoneOperandTexts and .GeneratedTextsAroundItsEdges
// (tests/ir/address_shortcut_test.cpp); gain: lift 0.525–0.529× → 0.461–0.465× the decode
// (bench/stage3.sh gdb, alternate runs).
bool read_plain_address(std::string_view s, const VersionMap& map, MemOperand& out) {
  MemOperand mem;
  const size_t n = s.size();
  size_t i = 0;
  bool minus = false;  // the term follows " - "
  for (;;) {
    if (i >= n) return false;
    const char c = s[i];
    if (c >= 'a' && c <= 'z') {
      if (minus) return false;
      size_t j = i + 1;
      while (j < n && is_name_char(s[j])) ++j;
      const uint8_t code = register_code(s.substr(i, j - i));
      if (j < n && s[j] == '*') {
        size_t k = j + 1;
        unsigned factor = 0;
        while (k < n && is_decimal_digit(s[k]) && k - j <= 3)
          factor = factor * 10 + static_cast<unsigned>(s[k++] - '0');
        if (k == j + 1 || (k < n && is_decimal_digit(s[k])) || code == kNoRegister) return false;
        mem.index = read_register(code, map);
        mem.scale = static_cast<uint8_t>(factor & 0xFF);
        i = k;
      } else {
        // A name that is no register (rip, a vector register) adds nothing.
        if (code != kNoRegister) {
          if (!mem.base)
            mem.base = read_register(code, map);
          else if (!mem.index)
            mem.index = read_register(code, map);
        }
        i = j;
      }
    } else if (is_decimal_digit(c)) {
      uint64_t value = 0;
      size_t j = i;
      if (c == '0' && i + 1 < n && s[i + 1] == 'x') {
        // Not parse_hex_digits: only capstone's form, at most 16 lower-case
        // digits up to a blank; any other number goes to the term reading.
        j = i + 2;
        while (j < n && j - i - 2 < 16) {
          const unsigned d = kDigitValues[static_cast<unsigned char>(s[j])];
          if (d >= 16 || (s[j] >= 'A' && s[j] <= 'F')) break;
          value = (value << 4) | d;
          ++j;
        }
        if (j == i + 2 || (j < n && s[j] != ' ')) return false;
      } else {
        while (j < n && is_decimal_digit(s[j]) && j - i < 18)
          value = value * 10 + static_cast<unsigned>(s[j++] - '0');
        if (j < n && s[j] != ' ') return false;
      }
      if (minus) {
        if (value > uint64_t{INT64_MAX}) return false;
        value = 0 - value;
      }
      mem.disp = static_cast<int64_t>(static_cast<uint64_t>(mem.disp) + value);
      i = j;
    } else {
      return false;
    }
    if (i == n) break;
    if (n - i < 4 || s[i] != ' ' || (s[i + 1] != '+' && s[i + 1] != '-') || s[i + 2] != ' ')
      return false;
    minus = s[i + 1] == '-';
    i += 3;
  }
  out = mem;
  return true;
}

// The condition suffixes, compared exactly.
// Guard: ParseLog.ParseConditionSuffixesAndItsWarning (tests/ir/parse_test.cpp), every suffix;
// gain not measured on its own.
constexpr uint8_t u8(Condition c) { return static_cast<uint8_t>(c); }
using ConditionTable = NameTable<uint8_t, 64>;  // Condition values
constexpr ConditionTable::Entry kConditionSuffixes[] = {
    {"e", u8(Condition::Equal)}, {"z", u8(Condition::Equal)},
    {"ne", u8(Condition::NotEqual)}, {"nz", u8(Condition::NotEqual)},
    {"l", u8(Condition::Less)}, {"nge", u8(Condition::Less)},
    {"le", u8(Condition::LessEqual)}, {"ng", u8(Condition::LessEqual)},
    {"g", u8(Condition::Greater)}, {"nle", u8(Condition::Greater)},
    {"ge", u8(Condition::GreaterEqual)}, {"nl", u8(Condition::GreaterEqual)},
    {"b", u8(Condition::Below)}, {"c", u8(Condition::Below)}, {"nae", u8(Condition::Below)},
    {"be", u8(Condition::BelowEqual)}, {"na", u8(Condition::BelowEqual)},
    {"a", u8(Condition::Above)}, {"nbe", u8(Condition::Above)},
    {"ae", u8(Condition::AboveEqual)}, {"nb", u8(Condition::AboveEqual)},
    {"nc", u8(Condition::AboveEqual)},
    {"s", u8(Condition::Sign)}, {"ns", u8(Condition::NotSign)},
    {"o", u8(Condition::Overflow)}, {"no", u8(Condition::NotOverflow)},
    {"p", u8(Condition::Parity)}, {"pe", u8(Condition::Parity)},
    {"np", u8(Condition::NotParity)}, {"po", u8(Condition::NotParity)},
};
constexpr ConditionTable kConditions(kConditionSuffixes);

}  // namespace

std::optional<Reg> parse_register(std::string_view text) {
  const uint8_t code = register_code(trim(text));
  if (code == kNoRegister) return std::nullopt;
  return Reg(static_cast<Reg::Kind>(code));
}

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
    // The bit pattern of the hexadecimal digits is the value.
    const std::optional<uint64_t> bits = parse_hex_digits(t.substr(2));
    if (!bits) return std::nullopt;
    return static_cast<int64_t>(*bits);
  }
  return convert_signed(t, 10);
}

// Guard: StripSizePrefix.RemovesOneLeadingSizeWord (tests/ir/parse_test.cpp) beside the
// static_assert on kSizeWords; gain not measured on its own.
std::string_view strip_size_prefix(std::string_view text) {
  if (text.size() < kShortestSizeWord) return text;
  const char first = ascii_lower(text[0]);
  if (!may_start_size_word(first)) return text;
  for (const std::string_view word : kSizeWords)
    if (word[0] == first && starts_with_folded(text, word)) return text.substr(word.size());
  return text;
}

Operand parse_memory_operand(std::string_view text, const VersionMap& map) {
  const std::string_view address = address_text(strip_size_prefix(trim(text)));
  MemOperand mem;
  if (read_plain_address(address, map, mem)) return mem;
  return read_address_terms(address, map);
}

Operand parse_memory_operand_by_terms(std::string_view text, const VersionMap& map) {
  return read_address_terms(address_text(strip_size_prefix(trim(text))), map);
}

Operand parse_operand(std::string_view text, const VersionMap& map) {
  const std::string_view t = trim(text);
  if (contains(t, '[')) return parse_memory_operand(t, map);
  if (const uint8_t code = register_code(t); code != kNoRegister) return read_register(code, map);
  if (const std::optional<int64_t> value = parse_immediate(t)) return Imm{*value};
  log::warn(log::kIr, "Cannot parse operand '{}', treating as Imm(0)", t);
  return Imm{0};
}

Reg destination_register(std::string_view text) {
  const uint8_t code = register_code(trim(strip_size_prefix(trim(text))));
  return code == kNoRegister ? Reg(Reg::Rax) : Reg(static_cast<Reg::Kind>(code));
}

Condition parse_condition(std::string_view text) {
  const std::string_view suffix = !text.empty() && text[0] == 'j' ? text.substr(1) : text;
  if (const uint8_t cond = kConditions.get(name_key(suffix), 0xFF); cond != 0xFF)
    return static_cast<Condition>(cond);
  log::warn(log::kIr, "Unknown condition suffix '{}', defaulting to Equal", suffix);
  return Condition::Equal;
}

}  // namespace vesk
