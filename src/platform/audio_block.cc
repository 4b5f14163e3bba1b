/*
 * Packs each float sample into two bytes of a string, keeping no state between calls.
 */
#include "platform/audio_block.h"

#include <cmath>
#include <cstdint>

namespace pellamor {

std::string to_audio_block(std::span<const float> samples) {
  std::string block(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float product = samples[i] * 32767.0f;
    std::int16_t value = 0;
    // Clamping precedes the cast because converting an out-of-range float is undefined; NaN fails
    // both comparisons and keeps 0.
    if (product >= 32767.0f) {
      value = 32767;
    } else if (product <= -32767.0f) {
      value = -32767;
    } else if (!std::isnan(product)) {
      value = static_cast<std::int16_t>(product);  // truncation toward zero
    }
    // For example, -0.5 gives -16383, which is 0xC001, stored as 01 then C0.
    const auto u = static_cast<std::uint16_t>(value);
    block[2 * i] = static_cast<char>(u & 0xFF);
    block[2 * i + 1] = static_cast<char>(u >> 8);
  }
  return block;
}

}  // namespace pellamor
