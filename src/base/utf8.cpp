#include "base/utf8.h"

namespace vesk {
namespace {

struct Utf8Sequence {
  char32_t code;   // the scalar value, when `valid`
  size_t length;   // bytes consumed: the whole sequence, or its maximal ill-formed prefix
  bool valid;
};

// Decodes one UTF-8 sequence at the start of `s` (not empty), following the
// well-formed byte ranges of the Unicode standard, so that an ill-formed
// sequence is consumed as its maximal subpart.
Utf8Sequence decode_utf8(std::string_view s) {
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
    const Utf8Sequence d = decode_utf8(text);
    if (!d.valid) return false;
    text.remove_prefix(d.length);
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Sequence d = decode_utf8(text);
    if (d.valid)
      out.append(text.substr(0, d.length));
    else
      out.append("\xEF\xBF\xBD");
    text.remove_prefix(d.length);
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  while (!text.empty()) {
    const Utf8Sequence d = decode_utf8(text);
    if (!d.valid || !is_white_space(d.code)) break;
    text.remove_prefix(d.length);
  }
  while (!text.empty()) {
    // Step back to the start of the last sequence: at most three continuation bytes.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const Utf8Sequence d = decode_utf8(text.substr(start));
    if (!d.valid || d.length != text.size() - start || !is_white_space(d.code)) break;
    text.remove_suffix(d.length);
  }
  return text;
}

}  // namespace vesk
