// The address a live-transcription connection asks for: the base split into
// host, port and path, the Host field, and the options as the query.
#include "platform/listen_url.h"

#include <gtest/gtest.h>

namespace pellamor::live {
namespace {

// Runs tables of inputs through the address functions and compares the resulting strings; no
// connection is opened. A base address goes through parse_base_url, and an accepted result goes on
// to host_field. The second table gives a prefix and options to listen_target, which builds the
// path and query. SCOPED_TRACE adds the current row to any failure message, since all rows of a
// table share one test.
struct BaseCase {
  const char* base;
  const char* host;    // nullptr: the base is refused
  const char* port;
  const char* prefix;
  const char* host_field;
};

// Port 443 is filled in when absent and left out of the Host field even when written; another
// port, such as 47802, stays in both. Trailing slashes go, so "/speech/v2//" becomes "/speech/v2",
// but dot segments and percent escapes are kept as written. An IPv6 host loses its brackets and
// regains them in the Host field, where its colons would otherwise blur with the port.
TEST(ListenUrl, BasesSplitIntoHostPortAndPrefix) {
  const BaseCase cases[] = {
      {"wss://api.example.com", "api.example.com", "443", "", "api.example.com"},
      {"wss://api.example.com/", "api.example.com", "443", "", "api.example.com"},
      {"wss://api.example.com:443", "api.example.com", "443", "", "api.example.com"},
      {"wss://127.0.0.1:47802", "127.0.0.1", "47802", "", "127.0.0.1:47802"},
      {"wss://Host.Example:8443/speech/v2//", "Host.Example", "8443", "/speech/v2", "Host.Example:8443"},
      {"wss://h/a/../b/", "h", "443", "/a/../b", "h"},
      {"wss://h/%41%20b", "h", "443", "/%41%20b", "h"},
      {"wss://[::1]:9000/x", "::1", "9000", "/x", "[::1]:9000"},
      {"wss://[2001:db8::7]", "2001:db8::7", "443", "", "[2001:db8::7]"},
      // Refused: not TLS, not written out in full, no host, no port after the colon.
      {"ws://api.example.com", nullptr, nullptr, nullptr, nullptr},
      {"WSS://api.example.com", nullptr, nullptr, nullptr, nullptr},
      {"https://api.example.com", nullptr, nullptr, nullptr, nullptr},
      {"api.example.com", nullptr, nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr, nullptr},
      {"wss://", nullptr, nullptr, nullptr, nullptr},
      {"wss:///path", nullptr, nullptr, nullptr, nullptr},
      {"wss://:443", nullptr, nullptr, nullptr, nullptr},
      {"wss://h:", nullptr, nullptr, nullptr, nullptr},
      {"wss://h:/x", nullptr, nullptr, nullptr, nullptr},
      {"wss://[::1", nullptr, nullptr, nullptr, nullptr},
      // Refused: nothing the connection could use as it is written.
      {"wss://h:port", nullptr, nullptr, nullptr, nullptr},
      {"wss://h:70000", nullptr, nullptr, nullptr, nullptr},
      {"wss://user:secret@h", nullptr, nullptr, nullptr, nullptr},
      {"wss://h/p?x=1", nullptr, nullptr, nullptr, nullptr},
      {"wss://h?x", nullptr, nullptr, nullptr, nullptr},
      {"wss://h/p#f", nullptr, nullptr, nullptr, nullptr},
      {"wss://h/a b", nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const auto e = parse_base_url(c.base);
    // A refused row has null in every expected field, so it must skip the string comparisons
    // below.
    if (c.host == nullptr) {
      EXPECT_FALSE(e.has_value());
      continue;
    }
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->host, c.host);
    EXPECT_EQ(e->port, c.port);
    EXPECT_EQ(e->prefix, c.prefix);
    EXPECT_EQ(host_field(*e), c.host_field);
  }
}

TEST(ListenUrl, OptionsBecomeASortedPercentEncodedQuery) {
  struct Case {
    const char* name;
    const char* prefix;
    // A list of pairs rather than a map, because a name may occur twice and the order of its
    // values matters.
    std::vector<std::pair<std::string, std::string>> options;
    const char* target;
  };
  // Sorting must be stable: keywords=b was given before keywords=a and stays first. A space
  // becomes %20, not a plus sign, and the two UTF-8 bytes of the accented letter become %C3%A9. An
  // empty value keeps its equals sign. The control-byte string is built with an explicit length of
  // 3, since its leading NUL would otherwise end it at once.
  const Case cases[] = {
      {"none", "", {}, "/v1/listen"},
      {"under a prefix", "/speech", {{"model", "nova-2"}}, "/speech/v1/listen?model=nova-2"},
      {"sorted by name, equal names keep their order",
       "",
       {{"smart_format", "true"}, {"keywords", "b"}, {"encoding", "linear16"}, {"keywords", "a"}},
       "/v1/listen?encoding=linear16&keywords=b&keywords=a&smart_format=true"},
      {"unreserved characters stay", "", {{"a-b.c_d~e", "AZaz09-._~"}}, "/v1/listen?a-b.c_d~e=AZaz09-._~"},
      {"reserved characters, space and upper-case hex",
       "",
       {{"q", "a b&c=d/e?f#g+h%i"}},
       "/v1/listen?q=a%20b%26c%3Dd%2Fe%3Ff%23g%2Bh%25i"},
      {"UTF-8 byte by byte", "", {{"lang", "fr-\xC3\xA9"}}, "/v1/listen?lang=fr-%C3%A9"},
      {"empty values and control bytes", "", {{"e", ""}, {"c", std::string("\0\r\n", 3)}}, "/v1/listen?c=%00%0D%0A&e="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listen_target(c.prefix, c.options), c.target);
  }
}

}  // namespace
}  // namespace pellamor::live
