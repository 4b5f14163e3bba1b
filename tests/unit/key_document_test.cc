// The one fetch of the service keys: what the document must hold, and that
// every failure of the fetch ends in two empty keys.
#include "services/key_document.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <boost/asio/ip/tcp.hpp>

#include "support/https_standin.h"
#include "support/other_certificates.h"

namespace pellamor {
namespace {

using test::HttpsStandin;
using test::RecordedRequest;
using test::Reply;
using Keys = std::pair<std::string, std::string>;
using namespace std::chrono_literals;

// Passes key documents to the parser directly, or serves them from a local HTTPS server to the
// fetch, and compares the pair of keys that comes back. A fetch test gives HttpsStandin a handler
// for the reply, runs the fetch against its address and, where it matters, inspects the recorded
// requests afterwards. The request count shows that a failure was not retried, or that nothing was
// sent at all. Failures arrive as this empty pair, not as an exception, so success and failure
// cases share the same comparison.
const Keys kNoKeys{"", ""};

// The one-second stall limit keeps the test of a silent server short. Fields not set here keep
// their defaults.
KeyFetchOptions options_for(std::string url) {
  KeyFetchOptions options;
  options.url = std::move(url);
  options.connect_timeout = 5000ms;
  options.stall_timeout = 1000ms;
  return options;
}

struct DocumentCase {
  const char* name;
  const char* body;
  // The deepgram_api value comes first and the gemini_api value second, whatever their order in
  // the body.
  Keys expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }

class KeyDocumentParse : public testing::TestWithParam<DocumentCase> {};

// One good key is not enough: a document with "dg-1" and a null second key gives two empty
// strings, so a caller never sees half a pair.
TEST_P(KeyDocumentParse, GivesBothKeysOrNone) {
  EXPECT_EQ(parse_key_document(GetParam().body), GetParam().expected);
}

// The last argument turns each case name into the test's name, so names must be unique and hold
// only letters, digits and underscores. In blanks_kept the raw string leaves \t and \n for the
// JSON parser to decode, while the expected value holds the real tab and line feed.
INSTANTIATE_TEST_SUITE_P(
    Documents, KeyDocumentParse,
    testing::Values(
        DocumentCase{"both_set", R"({"deepgram_api":"dg-1","gemini_api":"gm-2"})", {"dg-1", "gm-2"}},
        DocumentCase{"members_in_other_order_and_extra",
                     R"({"version":3,"gemini_api":"gm-2","other":{"x":1},"deepgram_api":"dg-1"})", {"dg-1", "gm-2"}},
        DocumentCase{"blanks_kept", R"({"deepgram_api":"  dg 1 ","gemini_api":"\tgm-2\n"})", {"  dg 1 ", "\tgm-2\n"}},
        DocumentCase{"ai_key_empty_string", R"({"deepgram_api":"dg-1","gemini_api":""})", kNoKeys},
        DocumentCase{"ai_key_null", R"({"deepgram_api":"dg-1","gemini_api":null})", kNoKeys},
        DocumentCase{"ai_key_absent", R"({"deepgram_api":"dg-1"})", kNoKeys},
        DocumentCase{"speech_key_false", R"({"deepgram_api":false,"gemini_api":"gm-2"})", kNoKeys},
        DocumentCase{"speech_key_zero", R"({"deepgram_api":0,"gemini_api":"gm-2"})", kNoKeys},
        DocumentCase{"speech_key_empty_array", R"({"deepgram_api":[],"gemini_api":"gm-2"})", kNoKeys},
        DocumentCase{"speech_key_empty_object", R"({"deepgram_api":{},"gemini_api":"gm-2"})", kNoKeys},
        // A key is text: non-empty values of another kind are not keys either.
        DocumentCase{"speech_key_number", R"({"deepgram_api":12345,"gemini_api":"gm-2"})", kNoKeys},
        DocumentCase{"ai_key_true", R"({"deepgram_api":"dg-1","gemini_api":true})", kNoKeys},
        DocumentCase{"ai_key_array", R"({"deepgram_api":"dg-1","gemini_api":["gm-2"]})", kNoKeys},
        DocumentCase{"ai_key_object", R"({"deepgram_api":"dg-1","gemini_api":{"k":"gm-2"}})", kNoKeys},
        DocumentCase{"not_json", "deepgram_api=dg-1\ngemini_api=gm-2", kNoKeys},
        DocumentCase{"json_array", R"([{"deepgram_api":"dg-1","gemini_api":"gm-2"}])", kNoKeys},
        DocumentCase{"json_string", R"("dg-1")", kNoKeys},
        DocumentCase{"truncated", R"({"deepgram_api":"dg-1","gemini_api":"gm)", kNoKeys},
        DocumentCase{"empty_body", "", kNoKeys}),
    [](const auto& info) { return std::string(info.param.name); });

// Nesting of the fetched document: 64 levels are read; 65, or a well-formed
// bomb that an unbounded parse would turn into far more memory than its text,
// make the document malformed, so both keys are empty.
std::string document_nesting(std::size_t depth) {
  // Depth 64 gives 63 nested arrays inside the object. The depth must be at least 1, since 0 would
  // wrap around to a huge count.
  const std::size_t inner = depth - 1;  // the document object is the first level
  // Both keys stand before the nested member, so a parser that kept what it had read before giving
  // up would wrongly return them.
  return R"({"deepgram_api":"dg-1","gemini_api":"gm-2","note":)" + std::string(inner, '[') + std::string(inner, ']') +
         "}";
}

struct NestingCase {
  const char* name;
  std::size_t depth;
  Keys expected;
};
void PrintTo(const NestingCase& c, std::ostream* os) { *os << c.name; }

class KeyDocumentNesting : public testing::TestWithParam<NestingCase> {};

// Goes through the whole fetch, so the size limit applies as well as the depth limit. The body is
// declared before the server and outlives the handler that refers to it.
TEST_P(KeyDocumentNesting, DeeperThanSixtyFourLevelsGivesNoKeys) {
  const std::string body = document_nesting(GetParam().depth);
  HttpsStandin server([&body](const RecordedRequest&) { return Reply::json(body); });

  EXPECT_EQ(fetch_api_keys_from_cloud(options_for(server.url("/keys.json"))), GetParam().expected);
  EXPECT_EQ(server.request_count(), 1u);
}

// Depth 32,000 makes 2 x 31,999 brackets plus 51 other characters, 64,049 bytes: under the 65,536
// limit, so only the depth check can refuse it. Depth 15,000,000 makes about 30 MB and is past the
// size limit too.
INSTANTIATE_TEST_SUITE_P(Depths, KeyDocumentNesting,
                         testing::Values(NestingCase{"at_the_bound", 64, {"dg-1", "gm-2"}},
                                         NestingCase{"one_past_the_bound", 65, kNoKeys},
                                         // The deepest document the size bound lets through.
                                         NestingCase{"bomb_of_64_KB", 32'000, kNoKeys},
                                         NestingCase{"bomb_of_30_MB", 15'000'000, kNoKeys}),
                         [](const auto& info) { return std::string(info.param.name); });

// Blanks around a key survive the fetch and an unknown member does no harm. The request itself
// must carry no credentials, cookie or body.
TEST(KeyDocumentFetch, TakesTheKeysFromThePlainGetOfTheDocument) {
  HttpsStandin server([](const RecordedRequest&) {
    return Reply::json(R"({"deepgram_api":" dg-1 ","gemini_api":"gm-2","note":"ignored"})");
  });

  EXPECT_EQ(fetch_api_keys_from_cloud(options_for(server.url("/pellamor-keys.json"))), Keys(" dg-1 ", "gm-2"));

  const auto requests = server.requests();
  // Stops the test here on a wrong count, because the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/pellamor-keys.json");
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_FALSE(requests[0].header("Cookie"));
  EXPECT_TRUE(requests[0].body.empty());
}

// Compresses the text in a single deflate call. Zeroing the stream first makes zlib use its
// default allocators.
std::string gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);  // 15 + 16: gzip framing
  // deflateBound gives the worst-case size for the parameters just set, so it has to follow
  // deflateInit2. With that much room one call with Z_FINISH can complete the stream.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  // The cast is needed because zlib declares next_in without const by default; deflate only reads
  // from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the buffer from its worst-case size to the bytes really written; left-over zeros would
  // otherwise trail the gzip data.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The reply is always compressed but labelled as gzip only if the request offered to accept it. A
// fetch that did not ask would get unlabelled binary data and no keys, so success proves both the
// asking and the decoding.
TEST(KeyDocumentFetch, DecodesACompressedDocument) {
  HttpsStandin server([](const RecordedRequest& request) {
    Reply reply = Reply::json(gzip(R"({"deepgram_api":"dg-1","gemini_api":"gm-2"})"));
    if (request.header("Accept-Encoding").value_or("").find("gzip") != std::string::npos) {
      reply.headers = {{"Content-Encoding", "gzip"}};
    }
    return reply;
  });

  EXPECT_EQ(fetch_api_keys_from_cloud(options_for(server.url("/keys.json"))), Keys("dg-1", "gm-2"));
}

// A well-formed document with both keys, `bytes` long: a padding member
// makes up the length.
std::string document_of(std::size_t bytes) {
  // Head and tail take 54 and 2 bytes, so a document of 65,536 bytes gets 65,480 padding
  // characters. A length below 56 would make the subtraction wrap around.
  const std::string head = R"({"deepgram_api":"dg-1","gemini_api":"gm-2","padding":")";
  const std::string tail = R"("})";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

// The size of the fetched document after decoding: 64 KiB are read, one byte
// more is a failed fetch, however small the document is on the wire.
struct SizeCase {
  const char* name;
  // Length of the document before compression, which is the length the limit is measured against.
  std::size_t bytes;
  bool gzipped;
  Keys expected;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class KeyDocumentSize : public testing::TestWithParam<SizeCase> {};

// The gzipped cases all travel in under 4 KiB, so a limit that counted only received bytes would
// let each of them through. The length check on the built document guards the boundary cases,
// where one byte decides the result.
TEST_P(KeyDocumentSize, LargerThanSixtyFourKibGivesNoKeys) {
  const std::string document = document_of(GetParam().bytes);
  ASSERT_EQ(document.size(), GetParam().bytes);
  const std::string body = GetParam().gzipped ? gzip(document) : document;
  if (GetParam().gzipped) {
    ASSERT_LT(body.size(), 4096u);  // small on the wire
  }
  HttpsStandin server([&body, gzipped = GetParam().gzipped](const RecordedRequest& request) {
    Reply reply = Reply::json(body);
    if (gzipped && request.header("Accept-Encoding").value_or("").find("gzip") != std::string::npos) {
      reply.headers = {{"Content-Encoding", "gzip"}};
    }
    return reply;
  });

  EXPECT_EQ(fetch_api_keys_from_cloud(options_for(server.url("/keys.json"))), GetParam().expected);
  EXPECT_EQ(server.request_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, KeyDocumentSize,
                         testing::Values(SizeCase{"at_the_bound", 65'536, false, {"dg-1", "gm-2"}},
                                         SizeCase{"one_byte_past_the_bound", 65'537, false, kNoKeys},
                                         SizeCase{"gzipped_at_the_bound", 65'536, true, {"dg-1", "gm-2"}},
                                         SizeCase{"gzipped_one_byte_past_the_bound", 65'537, true, kNoKeys},
                                         SizeCase{"gzipped_to_a_megabyte", 1'000'000, true, kNoKeys}),
                         [](const auto& info) { return std::string(info.param.name); });

// The Location is a path without scheme or host, so it resolves against the first address and
// stays on HTTPS. The second recorded target shows that the new path was really requested.
TEST(KeyDocumentFetch, FollowsARedirectToHttps) {
  HttpsStandin server([](const RecordedRequest& request) {
    if (request.target == "/old.json") return Reply::redirect("/moved/keys.json", 301);
    return Reply::json(R"({"deepgram_api":"dg-1","gemini_api":"gm-2"})");
  });

  EXPECT_EQ(fetch_api_keys_from_cloud(options_for(server.url("/old.json"))), Keys("dg-1", "gm-2"));
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/moved/keys.json");
}

TEST(KeyDocumentFetch, RefusesARedirectToPlainHttp) {
  // A plain listener at the redirect's target: the fetch must not even connect.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor listens from here on, so a connection
  // attempt would be queued by the system even though nothing accepts it yet.
  boost::asio::ip::tcp::acceptor plain(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto plain_port = plain.local_endpoint().port();
  HttpsStandin server([plain_port](const RecordedRequest&) {
    return Reply::redirect("http://127.0.0.1:" + std::to_string(plain_port) + "/keys.json");
  });

  EXPECT_EQ(fetch_api_keys_from_cloud(options_for(server.url("/keys.json"))), kNoKeys);

  // Makes accept return at once instead of waiting. After the fetch has ended, would_block means
  // that the queue of connections is empty.
  plain.non_blocking(true);
  boost::system::error_code ec;
  plain.accept(ec);
  EXPECT_EQ(ec, boost::asio::error::would_block) << "the fetch connected to the plain-HTTP address";
}

struct StatusCase {
  const char* name;
  unsigned status;
};
// Prints the status number rather than the case name, which the test's name already shows.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.status; }

class KeyDocumentStatus : public testing::TestWithParam<StatusCase> {};

// A single recorded request shows that even a server error, which might pass, is not tried again.
TEST_P(KeyDocumentStatus, ErrorStatusGivesNoKeysWithoutRetry) {
  // The body holds good keys: only the status may make the fetch fail.
  const unsigned status = GetParam().status;
  HttpsStandin server([status](const RecordedRequest&) {
    return Reply::json(R"({"deepgram_api":"dg-1","gemini_api":"gm-2"})", status);
  });

  EXPECT_EQ(fetch_api_keys_from_cloud(options_for(server.url("/keys.json"))), kNoKeys);
  EXPECT_EQ(server.request_count(), 1u);
}

// 400 and 599 are the two ends of the error range, so a check that is off by one at either end
// would show.
INSTANTIATE_TEST_SUITE_P(Statuses, KeyDocumentStatus,
                         testing::Values(StatusCase{"not_found", 404}, StatusCase{"bad_request", 400},
                                         StatusCase{"server_error", 500}, StatusCase{"last_error", 599}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeyDocumentFetch, RefusedConnectionGivesNoKeys) {
  test::RefusingPort port;
  EXPECT_EQ(fetch_api_keys_from_cloud(options_for(port.url("/keys.json"))), kNoKeys);
}

TEST(KeyDocumentFetch, ServerThatNeverAnswersGivesNoKeysAfterTheStallTimeOut) {
  HttpsStandin server([](const RecordedRequest&) { return Reply::stall(); });
  auto options = options_for(server.url("/keys.json"));
  // Far above the ten-second limit asserted below, so a fetch that waited for this time-out
  // instead would fail the test.
  options.connect_timeout = 20000ms;  // only the stall bound can end this fetch early

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch_api_keys_from_cloud(options), kNoKeys);
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(server.request_count(), 1u);
  // A little under the 1000 ms stall limit, to allow for timer granularity. A much shorter time
  // would mean that the fetch failed for some other reason.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
}

TEST(KeyDocumentFetch, ServerThatClosesTheConnectionGivesNoKeys) {
  HttpsStandin server([](const RecordedRequest&) { return Reply::close(); });
  EXPECT_EQ(fetch_api_keys_from_cloud(options_for(server.url("/keys.json"))), kNoKeys);
}

// The reply would hold two usable keys, so only the certificate check can empty the result. A
// request count of zero shows that the fetch gave up during the handshake, before sending
// anything.
TEST(KeyDocumentFetch, UntrustedCertificateIsRefused) {
  HttpsStandin server([](const RecordedRequest&) { return Reply::json(R"({"deepgram_api":"a","gemini_api":"b"})"); },
                      0, test::make_untrusted_server_tls_context());

  EXPECT_EQ(fetch_api_keys_from_cloud(options_for(server.url("/keys.json"))), kNoKeys);
  EXPECT_EQ(server.request_count(), 0u);
}

// Checking the name is a separate step from checking the issuer in TLS, so it gets its own test.
// Here too no request may reach the handler.
TEST(KeyDocumentFetch, CertificateForAnotherNameIsRefused) {
  HttpsStandin server([](const RecordedRequest&) { return Reply::json(R"({"deepgram_api":"a","gemini_api":"b"})"); },
                      0, test::make_misnamed_server_tls_context());

  EXPECT_EQ(fetch_api_keys_from_cloud(options_for(server.url("/keys.json"))), kNoKeys);
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace pellamor
