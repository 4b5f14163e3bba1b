// The parse of outside JSON: values as nlohmann reads them, and a bound on how
// deep arrays and objects may nest (64 levels pass, 65 are refused).
#include "platform/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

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
        // 16 MiB of "[" (what one compressed speech message once inflated to).
        DepthCase{"bomb_of_16_MiB", std::string(16u << 20, '['), false},
        DepthCase{"not_json", "deepgram_api=1", false},
        DepthCase{"cut_short", R"({"type":"Results","channel":{)", false},
        DepthCase{"flat_object", R"({"type":"Results","n":[1,2,3],"o":{"x":null}})", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellamor
