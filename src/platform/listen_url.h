// Where a live-transcription connection goes: the service's base address
// split into host, port and path, and the request target that carries the
// session options. Pure functions over text (libcurl's URL API does the
// parsing and the escaping): any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellamor::live {

struct Endpoint {
  std::string host;        // without the brackets of an IPv6 literal
  std::string port{"443"};
  std::string prefix;      // the base's path without trailing '/', "" for none
  bool port_given = false; // the base named a port (even 443)
};

// "wss://host[:port][/prefix]" split into its parts. Nothing for a base that
// is not wss:// (plain ws:// is refused: the transcript stream always travels
// over TLS), that has no host, an empty or invalid port, a user name, an IPv6
// zone, a query or a fragment, or that libcurl cannot parse.
std::optional<Endpoint> parse_base_url(std::string_view url);

// The request target: prefix + "/v1/listen", then the options as the query,
// sorted by name (stable for equal names) whatever order they were given in,
// each name and value percent-encoded (all but A-Z a-z 0-9 - . _ ~).
std::string listen_target(const std::string& prefix, std::vector<std::pair<std::string, std::string>> options);

// The Host header's value: the host (bracketed when an IPv6 literal), with
// ":port" when the base named a port other than 443.
std::string host_field(const Endpoint& endpoint);

}  // namespace pellamor::live
