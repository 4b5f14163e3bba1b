// The HTTPS layer's bound on a response body: 32 MiB unless the request says
// otherwise, and a request's own bound replaces it rather than adding to it.
// (The tight bounds of the key document and the AI reply are tested with them.)
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/https_standin.h"
#include "support/test_ca.h"

namespace pellamor {
namespace {

using test::HttpsStandin;
using test::RecordedRequest;
using test::Reply;

constexpr std::size_t kMiB = 1u << 20;

struct BodyCase {
  const char* name;
  std::optional<std::size_t> max_body_bytes;  // none: the request's default
  std::size_t body_bytes;
  bool accepted;
};
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class HttpBodyBound : public testing::TestWithParam<BodyCase> {};

TEST_P(HttpBodyBound, ABodyPastTheBoundIsATransportFailure) {
  const std::string body(GetParam().body_bytes, 'x');
  HttpsStandin server([&body](const RecordedRequest&) { return Reply::json(body); });
  http::Request request;
  request.url = server.url("/big");
  request.extra_ca_file = test::test_ca_file();
  if (GetParam().max_body_bytes) request.max_body_bytes = *GetParam().max_body_bytes;

  if (GetParam().accepted) {
    const http::Response response = http::perform(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.size(), body.size());
  } else {
    EXPECT_THROW(http::perform(request), http::Error);
  }
}

INSTANTIATE_TEST_SUITE_P(Bounds, HttpBodyBound,
                         testing::Values(BodyCase{"default_at_32_MiB", std::nullopt, 32 * kMiB, true},
                                         BodyCase{"default_one_byte_past", std::nullopt, 32 * kMiB + 1, false},
                                         BodyCase{"raised_past_the_default", 33 * kMiB, 32 * kMiB + 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellamor
