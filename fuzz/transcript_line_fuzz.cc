// A transcript line as the view splits it, and the answer excerpt taken from a view.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "window/text_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const pellamor::TranscriptLine split = pellamor::split_transcript_line(line);
  if (!split.speaker && split.message != line) __builtin_trap();
  if (split.message.size() > line.size()) __builtin_trap();
  (void)pellamor::last_lines(line, 10);
  return 0;
}
