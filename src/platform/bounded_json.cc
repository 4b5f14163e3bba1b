#include "platform/bounded_json.h"

namespace pellamor::bounded_json {
namespace {

// Thrown by the parser callback to stop the parse at the first level past the
// bound; caught in parse() below and nowhere else.
struct TooDeep {};

}  // namespace

nlohmann::json parse(std::string_view text) {
  // The callback sees, for each array or object that begins, how many are
  // already open around it: "[" at the top is at 0, so the level past the
  // bound begins at kMaxDepth. Stopping there keeps the parse from building
  // the rest of the document.
  const auto refuse_too_deep = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::array_start ||
         event == nlohmann::json::parse_event_t::object_start) &&
        depth >= kMaxDepth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text, refuse_too_deep, /*allow_exceptions=*/false);
  } catch (const TooDeep&) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
}

}  // namespace pellamor::bounded_json
