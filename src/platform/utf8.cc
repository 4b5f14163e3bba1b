/*
 * The lead byte picks a length and the second byte's range, and the bytes after it are then
 * checked.
 */
#include "platform/utf8.h"

namespace pellamor::utf8 {

std::size_t sequence_length(std::string_view text, std::size_t at) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(at);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // C0 and C1 could only start overlong forms of ASCII, so they yield 0.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong below U+10000
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  // Tested before later bytes are read: E2 82 ending the text needs three bytes, so it yields 0.
  if (at + len > text.size()) return 0;
  if (b(at + 1) < lo || b(at + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (b(at + k) < 0x80 || b(at + k) > 0xBF) return 0;
  }
  return len;
}

}  // namespace pellamor::utf8
