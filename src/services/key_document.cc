#include "services/key_document.h"

#include <nlohmann/json.hpp>

#include "platform/bounded_json.h"
#include "platform/http_client.h"

namespace pellamor {
namespace {

// The largest key document taken, decoded: it holds two keys of a few dozen
// bytes, and a bigger one could parse into far more memory than its text.
constexpr std::size_t kMaxDocumentBytes = 64u << 10;

// A member's value as a key: a non-empty string, taken unchanged; anything
// else (absent, null, false, 0, "", [], {}, or any value that is not text)
// reads as empty, since a key is text.
std::string key_member(const nlohmann::json& document, const char* name) {
  const auto member = document.find(name);
  if (member == document.end() || !member->is_string()) return {};
  return member->get<std::string>();
}

}  // namespace

std::pair<std::string, std::string> parse_key_document(std::string_view body) {
  const auto document = bounded_json::parse(body);
  if (!document.is_object()) return {};  // not JSON or too deep (discarded), or not an object
  std::string speech = key_member(document, "deepgram_api");
  std::string ai = key_member(document, "gemini_api");
  if (speech.empty() || ai.empty()) return {};
  return {std::move(speech), std::move(ai)};
}

std::pair<std::string, std::string> fetch_api_keys_from_cloud() { return fetch_api_keys_from_cloud(KeyFetchOptions{}); }

std::pair<std::string, std::string> fetch_api_keys_from_cloud(const KeyFetchOptions& options) {
  http::Request request;
  request.url = options.url;
  request.connect_timeout = options.connect_timeout;
  request.stall_timeout = options.stall_timeout;
  request.extra_ca_file = std::string(EXTRA_CA_FILE);
  request.max_body_bytes = kMaxDocumentBytes;
  try {
    const http::Response response = http::perform(request);
    if (response.status >= 400 && response.status <= 599) return {};
    return parse_key_document(response.body);
  } catch (const std::exception&) {
    // Every failure of the one fetch means "no keys": the program starts
    // without them and says so where a key is needed, so nothing is lost here.
    return {};
  }
}

}  // namespace pellamor
