// A stand-in for the AI service's generate-content call on the loopback. It
// checks a request the way the real service does (path of the model
// gemini-2.0-flash-lite, POST, the x-goog-api-key header, a JSON content type,
// one user content with one text part) and refuses anything else with the
// service's error reply; it records the prompt of every request it accepted.
// Its replies are scripted. Every public method is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "support/https_standin.h"

namespace pellamor::test {

// One scripted reply of the AI stand-in.
struct AiReply {
  struct Part {
    std::string text;
    bool thought = false;
  };

  // The answer as a single text part.
  static AiReply text(std::string text);
  // The answer in these parts, in order.
  static AiReply parts(std::vector<Part> parts);
  // A 200 reply without any candidate.
  static AiReply no_candidates();
  // The service's error reply: {"error":{"code":status,"message":...,"status":...}}.
  static AiReply error(unsigned status, std::string message);
  // Any status and body, sent as they are (e.g. a body that is not JSON).
  static AiReply raw(unsigned status, std::string body);
  // Reads the request and never answers.
  static AiReply stall();

  Reply reply;
};

class AiStandin {
 public:
  // Accepts requests that carry api_key. Listens on 127.0.0.1:port (0 = free port).
  // Until scripted otherwise it answers every accepted request with the text "OK".
  explicit AiStandin(std::string api_key, std::uint16_t port = 0);
  AiStandin(const AiStandin&) = delete;
  AiStandin& operator=(const AiStandin&) = delete;

  // "https://127.0.0.1:<port>", the base address for GeminiSettings.
  std::string base_url() const;
  std::uint16_t port() const;

  // The reply for every accepted request from now on.
  void respond_with(AiReply reply);
  // A reply for the next accepted request only; queued replies go first, in order.
  void queue(AiReply reply);

  // The prompts of the accepted requests, in order.
  std::vector<std::string> prompts() const;
  // Every request read, accepted or refused.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds within) const;

  struct Script;  // internal

 private:
  std::shared_ptr<Script> script_;
  HttpsStandin server_;
};

}  // namespace pellamor::test
