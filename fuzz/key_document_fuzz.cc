// The key document as the server sends it: any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/key_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [speech, ai] = pellamor::parse_key_document(std::string_view(reinterpret_cast<const char*>(data), size));
  // Both set or both empty, always.
  if (speech.empty() != ai.empty()) __builtin_trap();
  return 0;
}
