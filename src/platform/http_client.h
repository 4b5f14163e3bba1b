// A small HTTPS client over libcurl (OpenSSL, gzip/deflate/zstd decoding).
// Certificates are always verified against the system store plus the
// request's extra CA file; redirects are followed to HTTPS only. Nothing is
// logged, so request headers (which may carry keys) never leave the process.
// Safe to call from several threads at once; each call blocks its caller until
// it has an answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pellamor::http {

struct Request {
  std::string method{"GET"};
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{10000};  // each attempt to connect
  std::chrono::milliseconds stall_timeout{10000};    // each wait for data; 0 = none
  std::chrono::milliseconds total_timeout{0};        // whole request; 0 = none
  // Redirects are followed to HTTPS only. Custom headers travel with a followed
  // redirect, even to another host, so a request that carries a key in a
  // header of its own turns this off and gets the 3xx response instead.
  bool follow_redirects = true;
  // A PEM file trusted besides the system store; empty = the system store alone.
  std::string extra_ca_file;
  // The largest response body taken, counted after decoding; a larger one is
  // an Error. The default is far above any answer of ours; a request for a
  // small document sets its own, so a broken or hostile server cannot make
  // the caller hold (or parse) more than that.
  std::size_t max_body_bytes = std::size_t{32} << 20;
};

struct Response {
  long status = 0;
  std::string body;
};

// A transport failure: no connection, TLS or certificate failure, time-out,
// a redirect to anything but HTTPS, a body larger than the request's bound.
// The message never holds header values.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Performs the request. Returns the final response whatever its status;
// throws Error on a transport failure.
Response perform(const Request& request);

}  // namespace pellamor::http
