// The client of the AI service: builds the prompt, sends one generate-content
// request and hands the reply back as a lazy sequence of answer pieces of 50
// Unicode code points (or one "Error: " piece, also for a reply larger than
// 1 MiB once decoded). Immutable after construction, so calls from several
// worker threads at once do not interfere.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/constants.h"

namespace pellamor {

struct GeminiSettings {
  std::string base_url{AI_SERVICE_URL};
  std::chrono::milliseconds timeout{30000};  // the whole request
};

// A lazy sequence of answer pieces. Nothing is sent until the first next();
// the request runs on the thread that calls it. Not for concurrent use.
class PieceStream {
 public:
  virtual ~PieceStream() = default;
  // The next piece, or nothing once the sequence has ended.
  virtual std::optional<std::string> next() = 0;
};

class GeminiClient {
 public:
  // Throws std::invalid_argument when api_key is empty. Sends nothing.
  explicit GeminiClient(const std::string& api_key, GeminiSettings settings = {});

  std::unique_ptr<PieceStream> generate_response_stream(std::string text,
                                                        std::string additional_context = "") const;

 private:
  struct Service;                        // the AI-service client: key and endpoint
  std::shared_ptr<const Service> client;
};

// The prompt, character for character.
std::string build_prompt(std::string_view text, std::string_view additional_context);
// The reply's text from a generate-content reply body; throws std::runtime_error
// (the description of an error piece) for a reply without text.
std::string extract_reply_text(std::string_view body);
// The reply cut into pieces of at most 50 code points, never splitting a UTF-8 sequence.
std::vector<std::string> cut_pieces(std::string_view text, std::size_t chunk_size = 50);

}  // namespace pellamor
