// The parse of outside JSON: values as nlohmann reads them, a bound on how
// deep arrays and objects may nest (64 levels pass, 65 are refused), and time
// in proportion to the document's length however its values are laid out.
#include "platform/bounded_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "support/thread_cpu.h"

namespace pellamor {
namespace {

// `levels` arrays, one inside the other, around `inner`.
std::string arrays(int levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// `levels` objects, each the member "a" of the one around it, around `inner`.
std::string objects(int levels, const std::string& inner = "1") {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"a":)";
  return text + inner + std::string(levels, '}');
}

// An array of `count` copies of `item`.
std::string array_of(int count, const std::string& item) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) text += (i ? "," : "") + item;
  return text + "]";
}

// An object of `count` members "a0", "a1", ... whose values are `value`.
std::string object_of(int count, const std::string& value) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) text += (i ? ",\"a" : "\"a") + std::to_string(i) + "\":" + value;
  return text + "}";
}

// `text` with `inner` put in as the middle element of its outermost array,
// or the middle member of its outermost object (named "deep").
std::string with_in_the_middle(const std::string& text, const std::string& inner) {
  // The builders above separate items by "," and the items used here hold
  // none, so the first "," past the middle lies between two items.
  const auto middle = text.find(',', text.size() / 2);
  return text.substr(0, middle + 1) + (text[0] == '{' ? R"("deep":)" : "") + inner + "," + text.substr(middle + 1);
}

struct DepthCase {
  const char* name;
  std::string text;
  bool parses;
};
void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

class BoundedJsonDepth : public testing::TestWithParam<DepthCase> {};

TEST_P(BoundedJsonDepth, RefusesOnlyWhatNestsPastSixtyFourLevels) {
  const auto value = bounded_json::parse(GetParam().text);
  EXPECT_EQ(!value.is_discarded(), GetParam().parses);
  if (GetParam().parses) {
    EXPECT_EQ(value, nlohmann::json::parse(GetParam().text));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, BoundedJsonDepth,
    testing::Values(
        DepthCase{"arrays_64", arrays(64), true},
        DepthCase{"arrays_65", arrays(65), false},
        DepthCase{"arrays_64_around_a_string", arrays(64, R"("deepest")"), true},
        DepthCase{"objects_64", objects(64), true},
        DepthCase{"objects_65", objects(65), false},
        DepthCase{"objects_and_arrays_65", objects(33, arrays(32)), false},
        DepthCase{"objects_and_arrays_64", objects(32, arrays(32)), true},
        // Depth is counted per path, not summed over siblings: a wide document
        // of many branches 64 deep passes.
        DepthCase{"many_siblings_64_deep",
                  "[" + [] {
                    std::string branches;
                    for (int i = 0; i < 200; ++i) branches += (i ? "," : "") + arrays(63, "1");
                    return branches;
                  }() + "]",
                  true},
        DepthCase{"the_65th_level_after_wide_siblings", "[" + arrays(62) + "," + arrays(64) + "]", false},
        // One deep value in the middle of a big flat document: the bound still
        // holds there, and 64 levels still pass.
        DepthCase{"arrays_64_inside_a_big_array", with_in_the_middle(array_of(100'000, "0"), arrays(63)), true},
        DepthCase{"arrays_65_inside_a_big_array", with_in_the_middle(array_of(100'000, "0"), arrays(64)), false},
        DepthCase{"objects_64_inside_a_big_object", with_in_the_middle(object_of(100'000, "{}"), objects(63)), true},
        DepthCase{"objects_65_inside_a_big_object", with_in_the_middle(object_of(100'000, "{}"), objects(64)), false},
        DepthCase{"objects_65_inside_a_big_array_of_objects", with_in_the_middle(array_of(100'000, "{}"), objects(64)),
                  false},
        // 16 MiB of "[" (what one compressed speech message once inflated to).
        DepthCase{"bomb_of_16_MiB", std::string(16u << 20, '['), false},
        DepthCase{"not_json", "deepgram_api=1", false},
        DepthCase{"cut_short", R"({"type":"Results","channel":{)", false},
        DepthCase{"flat_object", R"({"type":"Results","n":[1,2,3],"o":{"x":null}})", true},
        // Values read exactly as nlohmann reads them.
        DepthCase{"every_kind_of_value",
                  R"({"s":"a\"\u00e9\ud83d\ude00","i":-7,"u":18446744073709551615,"f":2.5e-3,"t":true,"n":null,)"
                  R"("a":[[],{},[{}],""],"o":{"":{"x":[1]}}})",
                  true},
        DepthCase{"a_repeated_key_keeps_the_last_value", R"({"a":1,"b":[2],"a":{"c":3}})", true},
        DepthCase{"a_bare_number", " 42 ", true},
        DepthCase{"a_bare_string", R"("text")", true},
        DepthCase{"empty", "", false},
        DepthCase{"two_documents", R"({"a":1} {"b":2})", false},
        DepthCase{"a_broken_escape", R"(["\u12"])", false},
        DepthCase{"comma_after_the_last_member", R"({"a":1,})", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The fastest of `runs` parses of `text`, in seconds of this thread's CPU
// time; also checks that the text parses.
double fastest_parse(const std::string& text, int runs) {
  double fastest = 1e9;
  for (int run = 0; run < runs; ++run) {
    nlohmann::json value;  // destroyed outside the timed part
    const double begin = test::thread_cpu_ms();
    value = bounded_json::parse(text);
    const double took_ms = test::thread_cpu_ms() - begin;
    EXPECT_FALSE(value.is_discarded());
    fastest = std::min(fastest, took_ms / 1e3);
  }
  return fastest;
}

// A flat array of numbers exactly `bytes` long (at least 3).
std::string flat_array_of_length(std::size_t bytes) {
  std::string text = "[0";
  while (text.size() + 3 <= bytes) text += ",0";
  text.resize(bytes - 1, ' ');
  return text + "]";
}

struct WideCase {
  const char* name;
  std::function<std::string()> make;  // when the test runs, not when the tests are listed
};
void PrintTo(const WideCase& c, std::ostream* os) { *os << c.name; }

class BoundedJsonTime : public testing::TestWithParam<WideCase> {};

// Many arrays or objects side by side: time in proportion to the length, like
// a flat array of numbers of the same length (a parse whose time grows with
// the square of the count takes minutes here). The ratio is generous, for
// sanitizer builds.
TEST_P(BoundedJsonTime, ParsesWithinTenTimesAFlatArrayOfTheSameLength) {
  const std::string wide = GetParam().make();
  const std::string flat = flat_array_of_length(wide.size());
  ASSERT_EQ(flat.size(), wide.size());
  const double flat_seconds = fastest_parse(flat, 3);
  const double wide_seconds = fastest_parse(wide, 3);
  EXPECT_LE(wide_seconds, 10 * flat_seconds)
      << wide.size() << " bytes: flat " << flat_seconds << " s, " << GetParam().name << " " << wide_seconds << " s";
}

INSTANTIATE_TEST_SUITE_P(
    Documents, BoundedJsonTime,
    testing::Values(WideCase{"array_of_300000_empty_objects", [] { return array_of(300'000, "{}"); }},
                    WideCase{"object_of_300000_empty_objects", [] { return object_of(300'000, "{}"); }},
                    WideCase{"array_of_300000_empty_arrays", [] { return array_of(300'000, "[]"); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellamor
