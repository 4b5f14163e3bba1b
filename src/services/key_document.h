// The one fetch of the two service keys from the key document at start.
// Runs on the process's first thread before any thread of ours exists.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "services/constants.h"

namespace pellamor {

struct KeyFetchOptions {
  std::string url{CLOUD_STORAGE_URL};
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds stall_timeout{10000};
};

// Returns (speech-service key, AI-service key): the document's two members when
// the fetch succeeded and both are non-empty strings, else two empty texts. A
// document larger than 64 KiB once decoded is a failed fetch. Never throws and
// reports nothing.
std::pair<std::string, std::string> fetch_api_keys_from_cloud();
std::pair<std::string, std::string> fetch_api_keys_from_cloud(const KeyFetchOptions& options);

// The parsing step alone (a body that is not a JSON object, or nests deeper
// than bounded_json::kMaxDepth, or a member that is absent, empty or not a
// string, gives two empty keys). Exposed for fuzzing.
std::pair<std::string, std::string> parse_key_document(std::string_view body);

}  // namespace pellamor
