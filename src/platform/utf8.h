// Reading UTF-8 one character at a time. Pure function: any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace pellamor::utf8 {

// Length in bytes (1 to 4) of the well-formed UTF-8 sequence that starts at
// text[at], or 0 when none does: a stray continuation byte, a lead byte not
// followed by enough continuation bytes (also at the end of the text), an
// overlong form, a surrogate or a code point beyond U+10FFFF. at < text.size().
std::size_t sequence_length(std::string_view text, std::size_t at);

}  // namespace pellamor::utf8
