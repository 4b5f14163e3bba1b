// The one rule the HTTPS and the WebSocket layers apply to every header field
// they write into a request. Stateless: any thread.
#pragma once

#include <string_view>

namespace pellamor::http {

// True when text may stand as a header's name or value as it is: it holds no
// CR, LF or NUL. A line break would end the header line and let the rest of
// the text write headers of its own (a key holding "\r\nX-Other: 1" would add
// a header); a NUL cuts the line short in C-string APIs.
constexpr bool safe_in_header(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace pellamor::http
