// The UTF-8 sequence reader at the edges of every range it checks.
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace pellamor {
namespace {

TEST(Utf8SequenceLength, WellFormedAtEachEdgeAndNothingJustPastIt) {
  struct Case {
    std::string bytes;
    std::size_t length;  // 0: not a well-formed sequence
  } cases[] = {
      {"a", 1},
      {std::string(1, '\0'), 1},
      {"\x7F", 1},
      {"\x80", 0},                  // a continuation byte alone
      {"\xC1\xBF", 0},              // overlong two bytes
      {"\xC2\x80", 2},              // U+0080
      {"\xDF\xBF", 2},              // U+07FF
      {"\xC2\x41", 0},              // second byte not a continuation
      {"\xE0\x9F\xBF", 0},          // overlong three bytes
      {"\xE0\xA0\x80", 3},          // U+0800
      {"\xED\x9F\xBF", 3},          // U+D7FF
      {"\xED\xA0\x80", 0},          // U+D800, a surrogate
      {"\xEF\xBF\xBF", 3},          // U+FFFF
      {"\xE2\x82", 0},              // cut short by the end of the text
      {"\xE2\x82\x41", 0},          // third byte not a continuation
      {"\xF0\x8F\xBF\xBF", 0},      // overlong four bytes
      {"\xF0\x90\x80\x80", 4},      // U+10000
      {"\xF4\x8F\xBF\xBF", 4},      // U+10FFFF
      {"\xF4\x90\x80\x80", 0},      // beyond U+10FFFF
      {"\xF5\x80\x80\x80", 0},      // no such lead byte
      {"\xFF", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(utf8::sequence_length(c.bytes, 0), c.length);
    // The same read in the middle of a text, with a character after it.
    EXPECT_EQ(utf8::sequence_length("x" + c.bytes + "\xC3\xA9", 1), c.length);
  }
}

}  // namespace
}  // namespace pellamor
