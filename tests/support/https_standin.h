// A small HTTPS server on the loopback for tests: it answers each request with
// what a test's handler says (a status, a body, headers, a redirect, a delay,
// no answer at all, or a closed connection) and records every request it read.
// It runs on a thread of its own; every public method is safe from any thread.
// The destructor stops it within a bounded time, closing open connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace pellamor::test {

// One request as the stand-in read it.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header of that name (any case), if present.
  std::optional<std::string> header(std::string_view name) const;
};

// What the stand-in does with one request.
struct Reply {
  enum class Action {
    respond,  // send status, headers and body (after `delay`)
    stall,    // read the request and never answer; the connection stays open
    close,    // close the connection without answering
  };
  Action action = Action::respond;
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type defaults to application/json
  std::chrono::milliseconds delay{0};

  static Reply json(std::string body, unsigned status = 200);
  static Reply redirect(std::string location, unsigned status = 302);
  static Reply stall();
  static Reply close();
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class HttpsStandin {
 public:
  // Listens on 127.0.0.1:port (0 picks a free port) with the given TLS server
  // context (by default the test CA's certificate for 127.0.0.1 and localhost).
  // The handler runs on the stand-in's thread. Throws when it cannot listen.
  explicit HttpsStandin(Handler handler, std::uint16_t port = 0);
  HttpsStandin(Handler handler, std::uint16_t port, boost::asio::ssl::context tls);
  ~HttpsStandin();
  HttpsStandin(const HttpsStandin&) = delete;
  HttpsStandin& operator=(const HttpsStandin&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>" followed by path.
  std::string url(std::string_view path = "") const;
  // Replaces the handler for the requests that follow.
  void set_handler(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least n requests were read or the time is up; true if they were.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds within) const;

  struct Server;  // internal; public only so the connection code can reach it

 private:
  std::shared_ptr<Server> server_;
  std::thread thread_;
};

// A loopback port that refuses every connection: bound, so nothing else can
// take it while the object lives, but never listening.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "") const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace pellamor::test
