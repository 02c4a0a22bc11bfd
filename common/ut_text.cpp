/*
 * Builds the escaped copy in one pass, byte by byte; the first matching branch decides.
 */
#include "common/ut_text.h"

#include <cstdint>

std::string ut_line_text(std::string_view text, bool backslash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 would be negative and pass the b < 0x20 test.
    const auto b = static_cast<std::uint8_t>(ch);
    if (ch == '\t') {
      s += "\\t";
    } else if (ch == '\n') {
      s += "\\n";
    } else if (ch == '\r') {
      s += "\\r";
    } else if (ch == '\\' && backslash) {
      s += "\\\\";
    } else if (b < 0x20 || b == 0x7F) {
      s += {'\\', 'x', kDigits[b >> 4], kDigits[b & 0x0F]};
    } else {
      s.push_back(ch);
    }
  }
  return s;
}
