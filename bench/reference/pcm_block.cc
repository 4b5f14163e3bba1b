/*
 * Scales, clamps and packs float samples into byte pairs in one pass over a string sized
 * beforehand.
 */
#include "pcm_block.h"

#include <cmath>
#include <cstdint>

namespace pellamor::reference {

std::string to_pcm_block(const float* samples, std::size_t frames) {
  std::string out(frames * 2, '\0');
  for (std::size_t i = 0; i < frames; ++i) {
    float v = samples[i] * 32767.0f;
    // NaN compares false with both limits below, so clamping would miss it.
    if (std::isnan(v)) v = 0;
    if (v > 32767.0f) v = 32767.0f;
    if (v < -32767.0f) v = -32767.0f;
    const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));  // truncates toward zero
    out[2 * i] = static_cast<char>(s & 0xff);
    out[2 * i + 1] = static_cast<char>(s >> 8);
  }
  return out;
}

}  // namespace pellamor::reference
