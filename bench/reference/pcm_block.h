// Turning one read of captured float samples into the block that goes to the
// speech service. Plain function, safe from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace pellamor::reference {

constexpr int kSampleRate = 16000;    // frames per second, mono
constexpr std::size_t kBlockFrames = 512;  // 32 ms
constexpr std::size_t kBlockBytes = kBlockFrames * 2;

// Signed 16-bit little-endian PCM of `frames` samples: each sample times
// 32767, truncated toward zero; values beyond [-1, 1] clamp to ±32767 and NaN
// becomes 0. Returns 2 * frames bytes.
std::string to_pcm_block(const float* samples, std::size_t frames);

}  // namespace pellamor::reference
