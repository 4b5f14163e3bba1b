#include "services/gemini_client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

#include "platform/bounded_json.h"
#include "platform/http_client.h"
#include "platform/utf8.h"

namespace pellamor {

namespace {

// What every request needs: the key and where to send it.
struct Endpoint {
  std::string api_key;
  std::string url;  // full address of the generate-content call
  std::chrono::milliseconds timeout;
};

}  // namespace

struct GeminiClient::Service : Endpoint {};

namespace {

// Characters in one answer piece.
constexpr std::size_t kPieceLength = 50;
// Longest wait for a connection, within the request's own time-out.
constexpr std::chrono::milliseconds kConnectTimeout{10000};
// The largest reply taken, decoded: an answer is at most a few tens of KB of
// text, and a bigger reply could parse into far more memory than its text.
constexpr std::size_t kMaxReplyBytes = 1u << 20;

using json = nlohmann::json;

// The bytes of the next piece of at most chunk_size characters from `at`.
std::size_t piece_bytes(std::string_view text, std::size_t at, std::size_t chunk_size) {
  std::size_t end = at;
  // A byte that does not begin a well-formed sequence counts as a character
  // of its own, so text that is not valid UTF-8 is still cut without reading
  // past its end and the pieces still join to the original bytes.
  for (std::size_t n = 0; n < chunk_size && end < text.size(); ++n) {
    end += std::max<std::size_t>(1, utf8::sequence_length(text, end));
  }
  return end - at;
}

// The service's own words from an error reply, when it has them.
std::string service_message(std::string_view body) {
  const auto reply = bounded_json::parse(body);
  if (!reply.is_object()) return {};
  const auto error = reply.find("error");
  if (error == reply.end() || !error->is_object()) return {};
  const auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return {};
  return message->get<std::string>();
}

// Removes every copy of the key from a description before anyone sees it.
std::string without_key(std::string text, const std::string& key) {
  if (key.empty()) return text;
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) text.replace(at, key.size(), "[key]");
  return text;
}

// Sends the one request and returns the reply's text; throws with the
// description of the failure.
std::string request_reply_text(const Endpoint& service, const std::string& prompt);

class ReplyPieces final : public PieceStream {
 public:
  ReplyPieces(std::shared_ptr<const Endpoint> service, std::string text, std::string context)
      : service_(std::move(service)), text_(std::move(text)), context_(std::move(context)) {}

  std::optional<std::string> next() override {
    if (!started_) {
      started_ = true;
      try {
        full_response_ = request_reply_text(*service_, build_prompt(text_, context_));
      } catch (const std::exception& failure) {
        finished_ = true;
        return "Error: " + without_key(failure.what(), service_->api_key);
      }
    }
    if (finished_ || offset_ >= full_response_.size()) {
      finished_ = true;
      return std::nullopt;
    }
    const std::size_t bytes = piece_bytes(full_response_, offset_, kPieceLength);
    std::string piece = full_response_.substr(offset_, bytes);
    offset_ += bytes;
    return piece;
  }

 private:
  std::shared_ptr<const Endpoint> service_;
  std::string text_;
  std::string context_;
  bool started_ = false;
  bool finished_ = false;
  std::string full_response_;
  std::size_t offset_ = 0;
};

std::string request_reply_text(const Endpoint& service, const std::string& prompt) {
  const json body = {{"contents", json::array({{{"role", "user"}, {"parts", json::array({{{"text", prompt}}})}}})}};

  http::Request request;
  request.method = "POST";
  request.url = service.url;
  request.headers = {{"x-goog-api-key", service.api_key}, {"Content-Type", "application/json"}};
  // Text that is not valid UTF-8 is sent with U+FFFD in its place rather than refused.
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  request.connect_timeout = std::min(kConnectTimeout, service.timeout);
  request.stall_timeout = std::chrono::milliseconds{0};  // the whole request is bounded instead
  request.total_timeout = service.timeout;
  request.follow_redirects = false;  // the key travels in a header and must not follow a redirect
  request.extra_ca_file = std::string(EXTRA_CA_FILE);
  request.max_body_bytes = kMaxReplyBytes;

  http::Response response;
  try {
    response = http::perform(request);
  } catch (const http::Error& failure) {
    throw std::runtime_error(std::string("the request to the AI service failed: ") + failure.what());
  }
  if (response.status != 200) {
    std::string description = "the AI service answered HTTP " + std::to_string(response.status);
    const std::string message = service_message(response.body);
    if (!message.empty()) description += ": " + message;
    throw std::runtime_error(description);
  }
  return extract_reply_text(response.body);
}

}  // namespace

GeminiClient::GeminiClient(const std::string& api_key, GeminiSettings settings) {
  if (api_key.empty()) throw std::invalid_argument("the AI service needs a key");
  std::string base = std::move(settings.base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto service = std::make_shared<Service>();
  service->api_key = api_key;
  service->url = base + "/v1beta/models/" + std::string(gemini_model) + ":generateContent";
  service->timeout = settings.timeout;
  client = std::move(service);
}

std::unique_ptr<PieceStream> GeminiClient::generate_response_stream(std::string text,
                                                                    std::string additional_context) const {
  return std::make_unique<ReplyPieces>(client, std::move(text), std::move(additional_context));
}

std::string build_prompt(std::string_view text, std::string_view additional_context) {
  std::string prompt = "Context: ";
  prompt += additional_context;
  prompt += "\n\nRecent Transcript: ";
  prompt += text;
  prompt +=
      "\n\nAs the candidate, respond to the interviewer's last message. Use the context to inform your answer. "
      "Keep your response concise, conversational, and professional.";
  return prompt;
}

std::string extract_reply_text(std::string_view body) {
  const auto reply = bounded_json::parse(body);
  if (reply.is_discarded()) {
    throw std::runtime_error("the AI service's reply is not JSON, or nests deeper than " +
                             std::to_string(bounded_json::kMaxDepth) + " levels");
  }
  if (!reply.is_object()) throw std::runtime_error("the AI service's reply is not a JSON object");

  const auto candidates = reply.find("candidates");
  if (candidates == reply.end() || !candidates->is_array() || candidates->empty()) {
    std::string description = "the AI service's reply holds no answer";
    const auto feedback = reply.find("promptFeedback");
    if (feedback != reply.end() && feedback->is_object() && feedback->contains("blockReason") &&
        (*feedback)["blockReason"].is_string()) {
      description += " (blocked: " + (*feedback)["blockReason"].get<std::string>() + ")";
    }
    throw std::runtime_error(description);
  }
  const json& first = candidates->front();
  const json* parts = nullptr;
  if (first.is_object() && first.contains("content") && first["content"].is_object() &&
      first["content"].contains("parts") && first["content"]["parts"].is_array()) {
    parts = &first["content"]["parts"];
  }

  std::string text;
  bool has_text = false;
  if (parts != nullptr) {
    for (const json& part : *parts) {
      if (!part.is_object()) throw std::runtime_error("the AI service's answer holds a part that is not an object");
      const auto thought = part.find("thought");
      if (thought != part.end() && thought->is_boolean() && thought->get<bool>()) continue;
      const auto part_text = part.find("text");
      if (part_text == part.end() || !part_text->is_string()) {
        throw std::runtime_error("the AI service's answer holds something other than text");
      }
      text += part_text->get<std::string>();
      has_text = true;
    }
  }
  if (!has_text) {
    std::string description = "the AI service's reply holds no text";
    if (first.is_object() && first.contains("finishReason") && first["finishReason"].is_string()) {
      description += " (finish reason " + first["finishReason"].get<std::string>() + ")";
    }
    throw std::runtime_error(description);
  }
  return text;
}

std::vector<std::string> cut_pieces(std::string_view text, std::size_t chunk_size) {
  std::vector<std::string> pieces;
  if (chunk_size == 0) return pieces;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t bytes = piece_bytes(text, at, chunk_size);
    pieces.emplace_back(text.substr(at, bytes));
    at += bytes;
  }
  return pieces;
}

}  // namespace pellamor
