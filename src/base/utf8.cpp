#include "frontend/text.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vesk {
namespace {

struct Decoded {
  char32_t code;   // the scalar value, when `valid`
  size_t length;   // bytes consumed: the whole sequence, or its maximal ill-formed prefix
  bool valid;
};

// Decodes one UTF-8 sequence at the start of `s` (not empty), following the
// well-formed byte ranges of the Unicode standard, so that an ill-formed
// sequence is consumed as its maximal subpart.
Decoded decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t code;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    code = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    code = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return {0, i, false};
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) return {0, i, false};
    lo = 0x80;
    hi = 0xBF;
    code = (code << 6) | (b & 0x3F);
  }
  return {code, need + 1, true};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const Decoded d = decode(text);
    if (!d.valid) return false;
    text.remove_prefix(d.length);
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Decoded d = decode(text);
    if (d.valid)
      out.append(text.substr(0, d.length));
    else
      out.append("\xEF\xBF\xBD");
    text.remove_prefix(d.length);
  }
  return out;
}

std::string_view trim(std::string_view text) {
  // Nearly every text here begins and ends in printable ASCII: nothing to strip.
  const auto printable = [](char c) { return c > 0x20 && c < 0x7f; };
  if (text.empty() || (printable(text.front()) && printable(text.back()))) return text;
  while (!text.empty()) {
    const Decoded d = decode(text);
    if (!d.valid || !is_white_space(d.code)) break;
    text.remove_prefix(d.length);
  }
  while (!text.empty()) {
    // Step back to the start of the last sequence: at most three continuation bytes.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const Decoded d = decode(text.substr(start));
    if (!d.valid || d.length != text.size() - start || !is_white_space(d.code)) break;
    text.remove_suffix(d.length);
  }
  return text;
}

std::optional<uint64_t> parse_hex_target(std::string_view text) {
  // Capstone prints targets as "0x" and at most 16 digits: read those
  // straight away; anything else takes the full reading below.
  if (text.size() > 2 && text.size() <= 18 && text[0] == '0' && text[1] == 'x') {
    uint64_t value = 0;
    size_t i = 2;
    for (; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      unsigned digit = c - '0';
      if (digit >= 10) {
        digit = (c | 0x20u) - 'a';  // either case
        if (digit >= 6) break;
        digit += 10;
      }
      value = (value << 4) | digit;
    }
    if (i == text.size()) return value;
  }
  std::string_view t = trim(text);
  std::string_view digits = t;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    if (t.size() == 2) return std::nullopt;
    digits = t.substr(2);
  }
  if (digits.empty() || digits == "+" || digits == "-") return std::nullopt;
  if (digits[0] == '+') digits.remove_prefix(1);
  uint64_t value = 0;
  for (const char c : digits) {
    unsigned v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return std::nullopt;
    if (value >> 60) return std::nullopt;  // one more digit would overflow 64 bits
    value = (value << 4) | v;
  }
  return value;
}

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return kNoProgress;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::optional<std::string> write_fully(int fd, std::string_view data) {
  const int code = write_all(fd, data);
  if (code == 0) return std::nullopt;
  if (code == kNoProgress) return std::string("failed to write whole buffer");
  return os_error_text(code);
}

}  // namespace vesk
