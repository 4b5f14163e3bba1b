/*
 * Splits PCM blocks into utterances by loudness and locates one recording inside another by
 * correlation. feed() carries state from call to call: loud blocks open or extend the current
 * utterance, quiet ones are appended provisionally, and enough quiet in a row trims that tail and
 * calls the handler on the feeding thread. An utterance still open when feeding stops is not
 * reported. best_match() uses none of this state.
 */
#include "support/utterance_segmenter.h"

#include <algorithm>
#include <cmath>

namespace pellamor::test {

// At 16 kHz a millisecond is 16 samples, so the default 300 ms of silence is 4800 samples and 96
// ms of speech 1536. Neither duration may be negative, as both are cast to an unsigned type.
UtteranceSegmenter::UtteranceSegmenter(Handler on_utterance, double rms_threshold, int silence_ms,
                                       int min_speech_ms)
    : on_utterance_(std::move(on_utterance)),
      threshold_(rms_threshold),
      silence_samples_(static_cast<std::size_t>(silence_ms) * 16),
      min_speech_samples_(static_cast<std::size_t>(min_speech_ms) * 16) {}

void UtteranceSegmenter::feed(const std::string& block) {
  const std::size_t n = block.size() / 2;
  std::vector<int16_t> samples(n);
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Low byte first: 0x34 0x12 becomes 0x1234. The uint8_t casts keep a low byte of 0x80 or more
    // from sign-extending over the high one.
    samples[i] = static_cast<int16_t>(static_cast<uint8_t>(block[2 * i]) |
                                      (static_cast<uint8_t>(block[2 * i + 1]) << 8));
    const double v = samples[i] / 32767.0;
    sum += v * v;
  }
  // Quiet and empty blocks take a number too, so first_block and last_block count arrivals.
  const std::size_t number = blocks_++;
  const bool loud = n > 0 && std::sqrt(sum / static_cast<double>(n)) > threshold_;
  if (loud) {
    if (!in_speech_) {
      in_speech_ = true;
      current_ = Utterance{};
      current_.first_block = number;
      pending_quiet_ = 0;
    }
    current_.last_block = number;
    current_.samples.insert(current_.samples.end(), samples.begin(), samples.end());
    // The length up to the end of this loud block, earlier pauses included. The resize below cuts
    // back to it, so only the trailing quiet is lost.
    pending_quiet_ = current_.samples.size();
    quiet_run_ = 0;
    return;
  }
  if (!in_speech_) return;
  quiet_run_ += n;
  current_.samples.insert(current_.samples.end(), samples.begin(), samples.end());
  if (quiet_run_ >= silence_samples_) {
    in_speech_ = false;
    current_.samples.resize(pending_quiet_);  // up to the last loud block
    // Judged after the trim. A shorter burst is dropped without taking an index, so reported
    // indexes have no gaps.
    if (current_.samples.size() >= min_speech_samples_) {
      current_.index = count_++;
      on_utterance_(current_);
    }
  }
}

namespace {

// Cosine similarity, so loudness cancels out: a copy at half the amplitude still scores about 1.
// The caller keeps off + needle.size() within the haystack; silence on either side gives 0 instead
// of a division by zero.
double score_at(const std::vector<int16_t>& haystack, const std::vector<int16_t>& needle, std::size_t off,
                double needle_energy) {
  double dot = 0, energy = 0;
  for (std::size_t i = 0; i < needle.size(); ++i) {
    const double h = haystack[off + i];
    dot += h * needle[i];
    energy += h * h;
  }
  if (energy <= 0 || needle_energy <= 0) return 0;
  return dot / std::sqrt(energy * needle_energy);
}

}  // namespace

// step must be at least 1, since the coarse scan advances by it. Only a score above 0 replaces the
// initial match, and the earlier offset wins a tie within a scan.
Match best_match(const std::vector<int16_t>& haystack, const std::vector<int16_t>& needle, std::size_t step) {
  Match best;
  if (needle.empty() || haystack.size() < needle.size()) return best;
  double needle_energy = 0;
  for (int16_t v : needle) needle_energy += static_cast<double>(v) * v;
  const std::size_t last = haystack.size() - needle.size();
  for (std::size_t off = 0; off <= last; off += step) {
    const double score = score_at(haystack, needle, off, needle_energy);
    if (score > best.score) best = {score, off};
  }
  // Refine around the coarse peak, sample by sample.
  const std::size_t from = best.offset > step ? best.offset - step : 0;
  // With step 100 and a coarse peak at 300 this rescans 200 to 400; the cap at last keeps the
  // needle inside the haystack.
  const std::size_t to = std::min(last, best.offset + step);
  for (std::size_t off = from; off <= to; ++off) {
    const double score = score_at(haystack, needle, off, needle_energy);
    if (score > best.score) best = {score, off};
  }
  return best;
}

}  // namespace pellamor::test
