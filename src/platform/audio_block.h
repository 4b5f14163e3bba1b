// The conversion of captured float samples into an audio block: each sample
// × 32767, truncated toward zero, as signed 16-bit little-endian. Samples
// beyond ±1.0 clamp to ±32767 instead of wrapping; NaN becomes 0. Any thread.
#pragma once

#include <span>
#include <string>

namespace pellamor {

std::string to_audio_block(std::span<const float> samples);

}  // namespace pellamor
