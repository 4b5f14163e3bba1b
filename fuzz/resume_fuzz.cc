// A résumé file's bytes through the strict decoding.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "window/text_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const std::string text = pellamor::decode_text_file(std::string_view(reinterpret_cast<const char*>(data), size));
    if (text.find('\r') != std::string::npos) __builtin_trap();  // every CR became LF
    if (text.size() > size) __builtin_trap();
  } catch (const std::runtime_error&) {
    // Not UTF-8: the window shows "Resume error".
  }
  return 0;
}
