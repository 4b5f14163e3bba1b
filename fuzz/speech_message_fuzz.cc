// A text message from the speech service, through the transcript handler's parsing.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "services/deepgram_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nlohmann::json message =
      nlohmann::json::parse(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size, nullptr,
                            /*allow_exceptions=*/false);
  if (message.is_discarded()) return 0;
  if (const auto transcript = pellamor::transcript_of(message)) {
    const std::string line = "[Interviewer]: " + *transcript;
    (void)line;
  }
  return 0;
}
