// Parsing of JSON that comes from outside the process (the key document, the
// speech service's messages, the AI service's replies). A document may nest
// arrays and objects at most kMaxDepth deep; a deeper one is refused as soon
// as the parser reaches the level past the bound, so a document built to nest
// deeply costs no more memory than a flat one of the same size. The parse takes
// time in proportion to the text's length, however its values are laid out
// (many small arrays or objects side by side cost no more per byte than a
// flat array of numbers).
// Stateless: safe to call from several threads at once.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace pellamor::bounded_json {

// Levels of arrays and objects one document may nest: "[[1]]" is 2 deep.
// No message or reply of the services comes near it.
constexpr int kMaxDepth = 64;

// Parses text as one JSON value. Returns the value, or a discarded value
// (is_discarded() is true) when the text is not JSON or nests deeper than
// kMaxDepth. Throws nothing but std::bad_alloc.
nlohmann::json parse(std::string_view text);

}  // namespace pellamor::bounded_json
