// UTF-8 checks and Unicode white-space trimming.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// trim() past its quick cases.
std::string_view trim_unicode(std::string_view text);

// `text` without leading and trailing Unicode white space (the White_Space
// property). Ill-formed bytes are never white space. Inline, for the texts
// that capstone prints: blanks go at once, and a printable ASCII byte at
// both ends then (never white space, never part of a longer character)
// means the text is trimmed; only other texts take the Unicode path.
// Guard: Trim.QuickCasesAgreeWithTheUnicodePath (tests/base/utf8_test.cpp); gain not
// measured on its own.
inline std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const auto printable = [](char c) { return c > ' ' && c < 0x7F; };
  if (text.empty() || (printable(text.front()) && printable(text.back()))) return text;
  return trim_unicode(text);
}

}  // namespace vesk
