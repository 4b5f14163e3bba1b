#include "platform/bounded_json.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace pellamor::bounded_json {
namespace {

using nlohmann::json;

// Builds the value from the events of nlohmann's parser (its SAX interface),
// as nlohmann's own parse builds it, and stops the parse at the first array or
// object that would open past kMaxDepth. One pass, in time linear in the text:
// unlike a parse with a callback, nothing rescans an array or object when a
// value inside it closes.
class Builder {
 public:
  explicit Builder(json& root) : root_(root) { open_.reserve(kMaxDepth); }

  bool null() { return place(nullptr); }
  bool boolean(bool value) { return place(value); }
  bool number_integer(json::number_integer_t value) { return place(value); }
  bool number_unsigned(json::number_unsigned_t value) { return place(value); }
  bool number_float(json::number_float_t value, const json::string_t& /*as_written*/) { return place(value); }
  bool string(json::string_t& value) { return place(std::move(value)); }
  bool binary(json::binary_t& value) { return place(std::move(value)); }  // JSON text has none

  // The level past the bound refuses; returning false ends the parse there,
  // before any of the deeper part is read.
  bool start_array(std::size_t /*unknown*/) { return open(json::value_t::array); }
  bool start_object(std::size_t /*unknown*/) { return open(json::value_t::object); }
  bool end_array() { return close(); }
  bool end_object() { return close(); }

  // A repeated key keeps its last value, as in nlohmann's own parse.
  bool key(json::string_t& name) {
    member_ = &(*open_.back())[std::move(name)];
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const json::exception& /*error*/) {
    return false;  // parse() returns a discarded value
  }

 private:
  // Puts a value where the next one goes: the root, the end of the open
  // array, or the member whose key came last. Returns where it is; it stays
  // there while it is open, since nothing is added to its container meanwhile.
  template <typename Value>
  json* put(Value&& value) {
    if (open_.empty()) {
      root_ = json(std::forward<Value>(value));
      return &root_;
    }
    if (open_.back()->is_array()) return &open_.back()->emplace_back(std::forward<Value>(value));
    *member_ = json(std::forward<Value>(value));
    return member_;
  }

  template <typename Value>
  bool place(Value&& value) {
    put(std::forward<Value>(value));
    return true;
  }

  bool open(json::value_t kind) {
    if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) return false;
    open_.push_back(put(kind));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  json& root_;
  std::vector<json*> open_;  // the arrays and objects open now, outermost first
  json* member_ = nullptr;   // in the innermost open object: the member whose key came last
};

}  // namespace

nlohmann::json parse(std::string_view text) {
  json value;
  Builder builder(value);
  // Strict: the whole text must be one value (whitespace around it aside).
  if (!json::sax_parse(text, &builder)) return json(json::value_t::discarded);
  return value;
}

}  // namespace pellamor::bounded_json
