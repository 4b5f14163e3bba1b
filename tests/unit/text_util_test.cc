/*
 * Runs fixed inputs through the helpers for text tails, UTF-8 decoding and file names, and through
 * the conversion of float samples to signed 16-bit bytes. No window is needed.
 */
#include "window/text_util.h"

#include <gtest/gtest.h>

#include "platform/audio_block.h"

namespace pellamor {
namespace {

TEST(LastLines, TakesTheLastTenOfTheStrippedText) {
  std::string text;
  for (int i = 1; i <= 12; ++i) text += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(last_lines(text, 10).substr(0, 7), "line 3\n");
  EXPECT_EQ(last_lines("\n\n  a\n\nb\n  \n", 10), "a\n\nb");  // blank separators count as lines
  EXPECT_EQ(last_lines(" \n\t\n", 10), "");
  EXPECT_EQ(last_lines("", 10), "");
}

TEST(DecodeTextFile, StrictUtf8WithLineEndsMadeLf) {
  // In the third case the lone CR and the CR LF after it are two line ends, so "\r\r\n" becomes
  // two LFs.
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\rb\r\r\nc", "a\nb\n\nc"},
      {"\xEF\xBB\xBFhello", "\xEF\xBB\xBFhello"},  // the byte-order mark stays
      {"caf\xC3\xA9 \xF0\x9F\x93\x84", "caf\xC3\xA9 \xF0\x9F\x93\x84"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text_file(c.bytes), c.text) << c.bytes;

  // The overlong pair spells "/" in two bytes, the surrogate is U+D800, the next value is
  // U+110000, and the last sequence lacks its third byte.
  const std::string invalid[] = {
      "\xFF\xFEh\x00i\x00",  // UTF-16
      "caf\xE9",             // Latin-1
      "\xC0\xAF",            // overlong
      "\xED\xA0\x80",        // surrogate
      "\xF4\x90\x80\x80",    // beyond U+10FFFF
      "\xE2\x82",            // cut short
  };
  for (const auto& bytes : invalid) EXPECT_THROW(decode_text_file(bytes), std::runtime_error) << bytes;
}

TEST(FileNameOf, DropsTheFolder) {
  EXPECT_EQ(file_name_of("/home/me/My Resume 2024.txt"), "My Resume 2024.txt");
  // A backslash separates folders too, whatever platform the test runs on.
  EXPECT_EQ(file_name_of("C:\\docs\\cv.txt"), "cv.txt");
  EXPECT_EQ(file_name_of("cv.txt"), "cv.txt");
}

// Samples are scaled by 32767 and cut toward zero: 0.5 gives 16383.5 and so 16383, 0.00003 gives
// about 0.98 and so 0. Out-of-range input is clamped first, so -2.0 ends at -32767, not -32768.
TEST(AudioBlock, ScalesTruncatesAndClamps) {
  struct Case {
    float sample;
    int value;
  } cases[] = {{1.0f, 32767},   {-1.0f, -32767}, {0.5f, 16383},     {-0.5f, -16383},
               {0.00003f, 0},   {1.5f, 32767},   {-2.0f, -32767},   {0.0f, 0}};
  for (const auto& c : cases) {
    const float s[] = {c.sample};
    const std::string block = to_audio_block(s);
    ASSERT_EQ(block.size(), 2u);
    // Going through uint8_t keeps a negative char from spreading its sign bit over the other byte;
    // the int16_t cast then restores the sample's sign.
    const int value = static_cast<int16_t>(static_cast<uint8_t>(block[0]) | (static_cast<uint8_t>(block[1]) << 8));
    EXPECT_EQ(value, c.value) << c.sample;
  }
}

TEST(AudioBlock, IsLittleEndianAndTwoBytesPerFrame) {
  std::vector<float> samples(512, 0.0f);
  samples[0] = 1.0f;
  samples[1] = -1.0f;
  const std::string block = to_audio_block(samples);
  ASSERT_EQ(block.size(), 1024u);
  // 32767 is 0x7FFF, so the low byte 0xFF comes first.
  EXPECT_EQ(static_cast<uint8_t>(block[0]), 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(block[1]), 0x7F);
  EXPECT_EQ(static_cast<uint8_t>(block[2]), 0x01);  // -32767 = 0x8001
  EXPECT_EQ(static_cast<uint8_t>(block[3]), 0x80);
}

}  // namespace
}  // namespace pellamor
