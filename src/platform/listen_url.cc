#include "platform/listen_url.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace pellamor::live {
namespace {

constexpr std::string_view kScheme = "wss://";
constexpr std::string_view kListenPath = "/v1/listen";

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

// One part of a parsed URL; nothing when the URL does not have it.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK) return std::nullopt;
  CurlText owned(text);
  return std::string(owned.get());
}

std::string percent_encode(const std::string& text) {
  // The options are the program's own short settings; one too long for
  // libcurl's int length would be sent empty.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return {};
  // The handle argument is unused by libcurl since 7.82.
  CurlText encoded(curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
  return encoded ? std::string(encoded.get()) : std::string();
}

}  // namespace

std::optional<Endpoint> parse_base_url(std::string_view url) {
  // libcurl takes any case of the scheme and reads "wss:///host" as a host;
  // the base must be written out in full.
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  const std::string_view after_scheme = url.substr(kScheme.size());
  const std::string_view authority = after_scheme.substr(0, after_scheme.find_first_of("/?#"));
  if (authority.empty() || authority.back() == ':') return std::nullopt;  // libcurl reads "h:" as "h"

  Url parsed(curl_url());
  if (!parsed) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  if (part(parsed.get(), CURLUPART_USER) || part(parsed.get(), CURLUPART_ZONEID) ||
      part(parsed.get(), CURLUPART_QUERY) || part(parsed.get(), CURLUPART_FRAGMENT)) {
    return std::nullopt;
  }
  Endpoint e;
  auto host = part(parsed.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  e.host = std::move(*host);
  if (auto port = part(parsed.get(), CURLUPART_PORT)) {
    e.port = std::move(*port);
    e.port_given = true;
  }
  e.prefix = part(parsed.get(), CURLUPART_PATH).value_or("");
  while (!e.prefix.empty() && e.prefix.back() == '/') e.prefix.pop_back();
  return e;
}

std::string listen_target(const std::string& prefix, std::vector<std::pair<std::string, std::string>> options) {
  std::stable_sort(options.begin(), options.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string target = prefix + std::string(kListenPath);
  char separator = '?';
  for (const auto& [name, value] : options) {
    target += separator;
    target += percent_encode(name) + "=" + percent_encode(value);
    separator = '&';
  }
  return target;
}

std::string host_field(const Endpoint& endpoint) {
  std::string host = endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host;
  if (endpoint.port_given && endpoint.port != "443") host += ":" + endpoint.port;
  return host;
}

}  // namespace pellamor::live
