// A text message from the speech service, parsed as the live-transcription
// layer parses it (nesting bounded), then through the transcript handler's parsing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/bounded_json.h"
#include "services/deepgram_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json message = pellamor::bounded_json::parse(text);
  if (message.is_discarded()) return 0;
  // What the bound lets through reads exactly as an unbounded parse reads it.
  if (message != nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false)) __builtin_trap();
  if (const auto transcript = pellamor::transcript_of(message)) {
    const std::string line = "[Interviewer]: " + *transcript;
    (void)line;
  }
  return 0;
}
