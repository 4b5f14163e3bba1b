// Cuts a stream of 16-bit PCM blocks into utterances by energy, the way a
// speech service's end-pointing does: an utterance begins at the first loud
// block and ends after `silence_ms` of quiet. Used by the end-to-end stand-in
// so it answers only for audio it actually received. Not thread-safe: one
// segmenter per connection, fed from that connection's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pellamor::test {

struct Utterance {
  int index = 0;              // 0, 1, 2, ... per segmenter
  std::size_t first_block = 0, last_block = 0;  // loud blocks, by arrival number
  std::vector<int16_t> samples;  // from the first to the last loud block
};

class UtteranceSegmenter {
 public:
  using Handler = std::function<void(const Utterance&)>;

  // rms_threshold on the -1..1 scale; 16 kHz mono s16le blocks assumed.
  UtteranceSegmenter(Handler on_utterance, double rms_threshold = 0.01, int silence_ms = 300,
                     int min_speech_ms = 96);
  // Feeds one block (any length, even number of bytes).
  void feed(const std::string& block);
  int utterances() const { return count_; }

 private:
  Handler on_utterance_;
  double threshold_;
  std::size_t silence_samples_, min_speech_samples_;
  std::size_t blocks_ = 0;
  bool in_speech_ = false;
  std::size_t quiet_run_ = 0;
  Utterance current_;
  std::size_t pending_quiet_ = 0;  // quiet samples inside the current utterance
  int count_ = 0;
};

// Normalised cross-correlation peak of `needle` within `haystack` (0..1) and its offset.
struct Match {
  double score = 0;
  std::size_t offset = 0;
};
Match best_match(const std::vector<int16_t>& haystack, const std::vector<int16_t>& needle, std::size_t step = 1);

}  // namespace pellamor::test
