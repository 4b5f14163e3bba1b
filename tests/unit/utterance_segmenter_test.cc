// The end-to-end stand-in's segmentation: it must answer once per utterance it
// received and never for silence.
#include "support/utterance_segmenter.h"

#include <cmath>

#include <gtest/gtest.h>

namespace pellamor::test {
namespace {

std::string block_of(double amplitude, int block_number) {
  std::string b(1024, '\0');
  for (int i = 0; i < 512; ++i) {
    const double t = (block_number * 512 + i) / 16000.0;
    const auto v = static_cast<int16_t>(amplitude * 32767 * std::sin(2 * M_PI * 220 * t));
    b[2 * i] = static_cast<char>(v & 0xFF);
    b[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
  }
  return b;
}

TEST(UtteranceSegmenter, OneUtterancePerBurstEndedBySilence) {
  std::vector<Utterance> seen;
  UtteranceSegmenter s([&](const Utterance& u) { seen.push_back(u); });
  int n = 0;
  auto feed = [&](double amp, int blocks) {
    for (int i = 0; i < blocks; ++i) s.feed(block_of(amp, n++));
  };
  feed(0.0, 20);
  feed(0.3, 30);   // 0.96 s of speech
  feed(0.0, 5);    // a pause shorter than the end-pointing: same utterance
  feed(0.3, 10);
  feed(0.0, 12);   // ends it
  feed(0.3, 2);    // a click: too short to count
  feed(0.0, 12);
  feed(0.2, 20);
  feed(0.0, 12);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first_block, 20u);
  EXPECT_EQ(seen[0].last_block, 64u);
  EXPECT_EQ(seen[0].samples.size(), 45u * 512);
  EXPECT_EQ(seen[1].index, 1);
}

TEST(UtteranceSegmenter, SilenceAndUnfinishedSpeechGiveNothing) {
  int count = 0;
  UtteranceSegmenter s([&](const Utterance&) { ++count; });
  for (int i = 0; i < 100; ++i) s.feed(block_of(0.0, i));
  for (int i = 0; i < 20; ++i) s.feed(block_of(0.3, i));
  EXPECT_EQ(count, 0);
}

TEST(BestMatch, FindsTheOffsetOfACopy) {
  std::vector<int16_t> needle(800), hay(5000, 0);
  for (std::size_t i = 0; i < needle.size(); ++i) needle[i] = static_cast<int16_t>(1000 * std::sin(i * 0.37) + 500 * std::sin(i * 0.011));
  for (std::size_t i = 0; i < needle.size(); ++i) hay[1234 + i] = needle[i];
  const Match m = best_match(hay, needle);
  EXPECT_EQ(m.offset, 1234u);
  EXPECT_GT(m.score, 0.99);
}

}  // namespace
}  // namespace pellamor::test
