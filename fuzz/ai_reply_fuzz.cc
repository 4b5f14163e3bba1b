// A generate-content reply body: the text extraction, then the piece cutting.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "services/gemini_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string joined;
  for (const auto& piece : pellamor::cut_pieces(body)) joined += piece;
  if (joined != body) __builtin_trap();  // pieces always join back to the text
  try {
    const std::string text = pellamor::extract_reply_text(body);
    std::string again;
    for (const auto& piece : pellamor::cut_pieces(text)) {
      if (piece.empty()) __builtin_trap();
      again += piece;
    }
    if (again != text) __builtin_trap();
  } catch (const std::runtime_error&) {
    // A reply without text: the client turns this into its error piece.
  }
  return 0;
}
