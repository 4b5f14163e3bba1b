/*
 * Answers generate-content requests from a script shared by the server's handler and the test.
 * Script::answer puts a request through a chain of checks: the first that fails decides the error
 * reply, while a request that passes all of them has its prompt recorded and gets the oldest
 * queued reply, or the standing one if none is queued. The AiReply factories build replies in full
 * when they are scripted, so the handler only picks one. The mutex in Script guards the replies
 * and prompts, which AiStandin's methods reach too.
 */
#include "support/ai_standin.h"

#include <mutex>

#include <nlohmann/json.hpp>

namespace pellamor::test {

using json = nlohmann::json;

namespace {

// Compared with the whole request target, so the same path with a query string appended gets the
// 404.
constexpr std::string_view kPath = "/v1beta/models/gemini-2.0-flash-lite:generateContent";

std::string status_name(unsigned status) {
  switch (status) {
    case 400: return "INVALID_ARGUMENT";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 405: return "METHOD_NOT_ALLOWED";
    case 429: return "RESOURCE_EXHAUSTED";
    case 500: return "INTERNAL";
    case 503: return "UNAVAILABLE";
    default: return "UNKNOWN";
  }
}

Reply candidate_reply(const std::vector<AiReply::Part>& parts) {
  json content_parts = json::array();
  for (const auto& part : parts) {
    json entry = {{"text", part.text}};
    // Written only when true: an ordinary part is just {"text": ...}, with no "thought" key.
    if (part.thought) entry["thought"] = true;
    content_parts.push_back(std::move(entry));
  }
  const json body = {
      {"candidates",
       json::array({{{"content", {{"parts", content_parts}, {"role", "model"}}}, {"finishReason", "STOP"}, {"index", 0}}})},
      {"usageMetadata", {{"promptTokenCount", 12}, {"candidatesTokenCount", 8}, {"totalTokenCount", 20}}},
      {"modelVersion", "gemini-2.0-flash-lite"}};
  // dump() throws on text that is not valid UTF-8, so such a part fails where the reply is
  // scripted, not while a request is served.
  return Reply::json(body.dump());
}

// The prompt of a body shaped exactly as one user content with one text part,
// or nothing.
std::optional<std::string> prompt_of(const std::string& body) {
  // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
  // fails the next check.
  const auto request = json::parse(body, nullptr, false);
  // The size check refuses extra top-level fields; contains() must come before the const
  // operator[], which is undefined for a missing key.
  if (!request.is_object() || request.size() != 1 || !request.contains("contents")) return std::nullopt;
  const json& contents = request["contents"];
  if (!contents.is_array() || contents.size() != 1) return std::nullopt;
  const json& content = contents[0];
  // A missing role reads as null, which differs from "user".
  if (!content.is_object() || content.size() != 2 || content.value("role", json()) != "user") return std::nullopt;
  const json parts = content.value("parts", json());
  if (!parts.is_array() || parts.size() != 1) return std::nullopt;
  const json& part = parts[0];
  if (!part.is_object() || part.size() != 1 || !part.contains("text") || !part["text"].is_string()) {
    return std::nullopt;
  }
  return part["text"].get<std::string>();
}

}  // namespace

AiReply AiReply::text(std::string text) { return parts({{std::move(text), false}}); }
AiReply AiReply::parts(std::vector<Part> parts) { return {candidate_reply(parts)}; }
AiReply AiReply::no_candidates() {
  return raw(200, R"({"usageMetadata":{"promptTokenCount":12,"totalTokenCount":12},"modelVersion":"gemini-2.0-flash-lite"})");
}
// The status goes out twice: error(429, "slow") sends HTTP 429 with code 429 and
// "RESOURCE_EXHAUSTED" in the body.
AiReply AiReply::error(unsigned status, std::string message) {
  const json body = {{"error", {{"code", status}, {"message", std::move(message)}, {"status", status_name(status)}}}};
  return raw(status, body.dump());
}
AiReply AiReply::raw(unsigned status, std::string body) { return {Reply::json(std::move(body), status)}; }
AiReply AiReply::stall() { return {Reply::stall()}; }

struct AiStandin::Script {
  explicit Script(std::string key) : api_key(std::move(key)) {}

  const std::string api_key;
  mutable std::mutex mutex;
  AiReply standing = AiReply::text("OK");
  std::deque<AiReply> queued;
  std::vector<std::string> prompts;

  // Refusals return before the lock, so they use up no queued reply. A GET to a wrong path gets
  // 404, not 405, as the path is checked first.
  Reply answer(const RecordedRequest& request) {
    if (request.target != kPath) {
      return AiReply::error(404, "models/ is not found for API version v1beta, or is not supported for "
                                 "generateContent.").reply;
    }
    if (request.method != "POST") return AiReply::error(405, "Method not allowed.").reply;
    const auto key = request.header("x-goog-api-key");
    if (!key) {
      return AiReply::error(403, "Method doesn't allow unregistered callers (callers without established "
                                 "identity). Please use API Key or other form of API consumer identity to call "
                                 "this API.").reply;
    }
    if (*key != api_key) return AiReply::error(400, "API key not valid. Please pass a valid API key.").reply;
    const auto type = request.header("Content-Type");
    // A prefix test, so "application/json; charset=utf-8" passes too.
    if (!type || type->rfind("application/json", 0) != 0) {
      return AiReply::error(400, "Invalid JSON payload received. Unexpected content type.").reply;
    }
    const auto prompt = prompt_of(request.body);
    if (!prompt) return AiReply::error(400, "Invalid JSON payload received.").reply;

    // One lock covers recording and choosing, so concurrent requests take queued replies in the
    // order their prompts are stored.
    std::lock_guard lock(mutex);
    prompts.push_back(*prompt);
    if (!queued.empty()) {
      AiReply next = std::move(queued.front());
      queued.pop_front();
      return next.reply;
    }
    return standing.reply;
  }
};

// The handler holds its own shared_ptr to the script, not this. script_ must stay declared before
// server_, whose initialiser copies it.
AiStandin::AiStandin(std::string api_key, std::uint16_t port)
    : script_(std::make_shared<Script>(std::move(api_key))),
      server_([script = script_](const RecordedRequest& request) { return script->answer(request); }, port) {}

std::string AiStandin::base_url() const { return server_.url(); }
std::uint16_t AiStandin::port() const { return server_.port(); }

// Replies already queued still go first.
void AiStandin::respond_with(AiReply reply) {
  std::lock_guard lock(script_->mutex);
  script_->standing = std::move(reply);
}

void AiStandin::queue(AiReply reply) {
  std::lock_guard lock(script_->mutex);
  script_->queued.push_back(std::move(reply));
}

std::vector<std::string> AiStandin::prompts() const {
  std::lock_guard lock(script_->mutex);
  return script_->prompts;
}

// Taken from the server's own record, so the count can exceed prompts().size() when requests were
// refused.
std::vector<RecordedRequest> AiStandin::requests() const { return server_.requests(); }
std::size_t AiStandin::request_count() const { return server_.request_count(); }
bool AiStandin::wait_for_requests(std::size_t n, std::chrono::milliseconds within) const {
  return server_.wait_for_requests(n, within);
}

}  // namespace pellamor::test
