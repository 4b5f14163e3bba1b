// The answer client: the prompt, the request the service sees, the pieces of
// the reply, and one error piece for every kind of failure.
#include "services/gemini_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "support/ai_standin.h"

namespace pellamor {
namespace {

using test::AiReply;
using test::AiStandin;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

constexpr const char* kKey = "AIza-test-key-0123456789";
// The closing words of the prompt are spelled out here rather than taken from the client, so a
// change of wording in build_prompt fails the prompt tests.
constexpr const char* kInstruction =
    "As the candidate, respond to the interviewer's last message. Use the context to inform your answer. "
    "Keep your response concise, conversational, and professional.";

// Code points of valid UTF-8 text.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80 for them and
  // they are not counted. "é" is C3 A9: C3 counts, A9 does not, which gives 1.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Repeats the whole unit, so a letter of several bytes stays intact; the length in bytes is times
// * unit.size(), not times.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

// Draws until next() returns nothing. Since a stream sends its request only when first drawn,
// calling this is what makes the service see anything; tests look at the recorded requests after
// it.
std::vector<std::string> draw_all(PieceStream& stream) {
  std::vector<std::string> pieces;
  while (auto piece = stream.next()) pieces.push_back(std::move(*piece));
  return pieces;
}

// The ten seconds are only an upper limit for replies that come at once. A test whose service
// stalls passes a shorter time-out, or it would wait all of it.
GeminiClient client_for(const AiStandin& service, std::chrono::milliseconds timeout = 10s) {
  return GeminiClient(kKey, GeminiSettings{service.base_url(), timeout});
}

// ---- cutting the reply

struct CutCase {
  // Becomes the last part of the test's name, where GoogleTest accepts only letters, digits and
  // underscores, and must differ between the cases of a suite.
  const char* name;
  std::string text;
  // The expected length of each piece, in order and in code points rather than bytes; an empty
  // list means that no piece at all may come out.
  std::vector<std::size_t> piece_code_points;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a case would be printed as raw bytes.
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutPieces : public testing::TestWithParam<CutCase> {};

// The two results complement each other: the lengths show where the cuts fall, and the joined text
// shows that no byte was lost, repeated or reordered.
TEST_P(CutPieces, CutsByCodePointsAndJoinsBackExactly) {
  const auto pieces = cut_pieces(GetParam().text);
  std::vector<std::size_t> lengths;
  std::string joined;
  for (const auto& piece : pieces) {
    lengths.push_back(code_points(piece));
    joined += piece;
  }
  EXPECT_EQ(lengths, GetParam().piece_code_points);
  EXPECT_EQ(joined, GetParam().text);
}

// In mixed_scripts, 17 times three characters plus two more make 53, so the pieces are 50 and 3.
// In emoji, 49 letters and three emoji make 52, so the first emoji ends piece one and two are
// left.
INSTANTIATE_TEST_SUITE_P(
    Replies, CutPieces,
    testing::Values(CutCase{"empty", "", {}}, CutCase{"one", "a", {1}}, CutCase{"fifty", repeat("a", 50), {50}},
                    CutCase{"fifty_one", repeat("b", 51), {50, 1}},
                    CutCase{"hundred_twenty", repeat("c", 120), {50, 50, 20}},
                    // two-byte letters: a 50-character piece is 100 bytes
                    CutCase{"accented", repeat("é", 60), {50, 10}},
                    // four-byte emoji straddling the 50th character
                    CutCase{"emoji", repeat("a", 49) + repeat("😀", 3), {50, 2}},
                    CutCase{"mixed_scripts", repeat("日本語", 17) + "ß✨", {50, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameterised cases above are registered as Replies/CutPieces, so this plain test can use
// the suite name CutPieces; a filter of "CutPieces.*" runs this one alone.
TEST(CutPieces, BytesThatAreNotUtf8AreKeptAndNeverReadPastTheEnd) {
  // A stray continuation byte, an invalid lead byte, and a sequence cut short at the end.
  const std::string text = repeat("a", 48) + "\x80\xff" + "é" + "\xe2\x82";
  const auto pieces = cut_pieces(text);
  ASSERT_EQ(pieces.size(), 2u);
  // Each byte that fits no sequence counts as one character: 48 letters and two such bytes make
  // 50, so the cut falls just before "é".
  EXPECT_EQ(pieces[0], repeat("a", 48) + "\x80\xff");
  // The last sequence announces three bytes but has two. They must come out unchanged, without a
  // third being read.
  EXPECT_EQ(pieces[1], "é\xe2\x82");
}

// ---- the prompt

TEST(BuildPrompt, PutsContextAndTranscriptInTheirPlaces) {
  // The transcript is the first argument but the second part of the prompt; the context comes the
  // other way round. Both are strings, so swapping them would compile.
  EXPECT_EQ(build_prompt("[Interviewer]: Why us?\n[Candidate]: Well", "Resume: C++\n\nCompany Background: Acme"),
            "Context: Resume: C++\n\nCompany Background: Acme\n\nRecent Transcript: [Interviewer]: Why us?\n"
            "[Candidate]: Well\n\n" +
                std::string(kInstruction));
}

// The labels and blank lines stay even when a part is empty, so the prompt has the same frame
// whatever the user has filled in.
TEST(BuildPrompt, EmptyContextAndEmptyTranscriptLeaveOnlyTheFrame) {
  EXPECT_EQ(build_prompt("Q?", ""), "Context: \n\nRecent Transcript: Q?\n\n" + std::string(kInstruction));
  EXPECT_EQ(build_prompt("", "ctx"), "Context: ctx\n\nRecent Transcript: \n\n" + std::string(kInstruction));
}

// ---- the request

TEST(GeminiClient, EmptyKeyIsRefused) { EXPECT_THROW(GeminiClient(""), std::invalid_argument); }

TEST(GeminiClient, SendsOneRequestShapedAsTheServiceExpects) {
  AiStandin service(kKey);
  service.respond_with(AiReply::text("Hello there"));
  const auto client = client_for(service);

  const auto stream = client.generate_response_stream("[Interviewer]: Hi?", "Resume: r\n\nCompany Background: c");
  // The drawing has to come before the look at service.requests(), since the request goes out only
  // with the first piece.
  EXPECT_EQ(draw_all(*stream), std::vector<std::string>{"Hello there"});

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1beta/models/gemini-2.0-flash-lite:generateContent");
  EXPECT_EQ(request.header("x-goog-api-key"), kKey);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // In nlohmann's initializer lists, a list of pairs that start with a string becomes an object,
  // and the further braces around it make the one-element arrays for "contents" and "parts".
  // Dropping a pair of braces changes the shape.
  const nlohmann::json expected = {
      {"contents",
       {{{"role", "user"},
         {"parts", {{{"text", build_prompt("[Interviewer]: Hi?", "Resume: r\n\nCompany Background: c")}}}}}}}};
  // Compared as parsed JSON, so the order of members and the white space in the body do not
  // matter.
  EXPECT_EQ(nlohmann::json::parse(request.body), expected);
  // The key travels in its header only.
  EXPECT_THAT(request.target, Not(HasSubstr(kKey)));
  EXPECT_THAT(request.body, Not(HasSubstr(kKey)));
}

TEST(GeminiClient, NothingIsSentUntilTheFirstPieceIsDrawn) {
  AiStandin service(kKey);
  const auto client = client_for(service);

  const auto undrawn = client.generate_response_stream("first", "");
  // Made second but drawn first, so a client that sent on creation, or in order of creation, would
  // be caught by the checks below.
  const auto drawn = client.generate_response_stream("second", "");
  EXPECT_EQ(service.request_count(), 0u);
  ASSERT_TRUE(drawn->next());

  // Only the drawn sequence has reached the service, though the other was made first.
  EXPECT_EQ(service.request_count(), 1u);
  ASSERT_EQ(service.prompts().size(), 1u);
  EXPECT_THAT(service.prompts()[0], HasSubstr("Recent Transcript: second"));
}

TEST(GeminiClient, HandsTheReplyOverInPiecesOfFiftyCharacters) {
  AiStandin service(kKey);
  // In bytes this is 120 + 40 + 80 = 240. The pieces are 50 "ü", then 10 "ü" with the 40 "x", then
  // the 20 emoji, so the middle cut falls between letters of different byte widths.
  const std::string reply = repeat("ü", 60) + repeat("x", 40) + repeat("🙂", 20);  // 120 characters
  service.respond_with(AiReply::text(reply));
  // The client is a temporary that is gone after this statement, while the stream is drawn later:
  // a stream must not depend on the client object that made it.
  const auto stream = client_for(service).generate_response_stream("Q?");

  const auto pieces = draw_all(*stream);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(code_points(pieces[0]), 50u);
  EXPECT_EQ(code_points(pieces[1]), 50u);
  EXPECT_EQ(code_points(pieces[2]), 20u);
  EXPECT_EQ(pieces[0] + pieces[1] + pieces[2], reply);
  // draw_all has already met the end once; drawing again must give nothing again, not send a new
  // request or start over.
  EXPECT_FALSE(stream->next());
}

TEST(GeminiClient, JoinsTheTextPartsAndSkipsThoughts) {
  AiStandin service(kKey);
  service.respond_with(AiReply::parts({{"Let me think about the role...", true}, {"I led ", false},
                                       {"a team of five.", false}, {"Checking tone.", true}}));
  const auto stream = client_for(service).generate_response_stream("Q?");
  // The parts are joined before the cutting: the two unmarked ones give a single piece of 21
  // characters, not one piece each.
  EXPECT_EQ(draw_all(*stream), std::vector<std::string>{"I led a team of five."});
}

// An empty text part is a valid answer and ends the stream without a piece, unlike a reply with
// only thoughts, which is an error among the failure cases below.
TEST(GeminiClient, EmptyReplyTextGivesNoPiece) {
  AiStandin service(kKey);
  service.respond_with(AiReply::text(""));
  const auto stream = client_for(service).generate_response_stream("Q?");
  EXPECT_FALSE(stream->next());
  EXPECT_EQ(service.request_count(), 1u);
}

TEST(GeminiClient, TextThatIsNotUtf8IsSentWithReplacementCharacters) {
  AiStandin service(kKey);
  // A lone E9 byte is no complete UTF-8 sequence, and nlohmann's dump() throws on such text by
  // default. Each bad byte has to become one U+FFFD, with its neighbours kept.
  const auto stream = client_for(service).generate_response_stream("caf\xe9?", "R\xe9sum\xe9");
  EXPECT_EQ(draw_all(*stream), std::vector<std::string>{"OK"});
  ASSERT_EQ(service.prompts().size(), 1u);
  EXPECT_EQ(service.prompts()[0], build_prompt("caf\uFFFD?", "R\uFFFDsum\uFFFD"));
}

TEST(GeminiClient, OverlappingRequestsOnTwoThreadsDoNotInterfere) {
  AiStandin service(kKey);
  service.respond_with(AiReply::text(repeat("z", 75)));
  // One client is shared by both threads without a lock, so generate_response_stream and the
  // drawing of separate streams must be able to run at the same time.
  const auto client = client_for(service);
  std::vector<std::string> first, second;
  std::thread a([&] { first = draw_all(*client.generate_response_stream("A")); });
  std::thread b([&] { second = draw_all(*client.generate_response_stream("B")); });
  // Both joins come before the vectors are read; until then each belongs to its own thread.
  a.join();
  b.join();
  EXPECT_EQ(first, (std::vector<std::string>{repeat("z", 50), repeat("z", 25)}));
  EXPECT_EQ(second, first);
  EXPECT_EQ(service.prompts().size(), 2u);
}

// ---- failures: exactly one "Error: " piece, never holding the key

// A reply whose answer is `text` and that nests `depth` levels deep: a member
// "extra" holds the arrays (the reply's own members reach 6 levels).
std::string reply_nesting(std::size_t depth, const std::string& text) {
  // The outer object is level one, so depth 65 means 64 arrays inside it. Depth must be at least
  // 1, since 0 would wrap around, and `text` goes in unescaped, so it may hold no quote or
  // backslash.
  const std::size_t inner = depth - 1;
  return R"({"extra":)" + std::string(inner, '[') + std::string(inner, ']') +
         R"(,"candidates":[{"content":{"parts":[{"text":")" + text + R"("}],"role":"model"}}]})";
}

struct FailureCase {
  const char* name;
  AiReply reply;
  std::string expected_in_description;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class GeminiFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(GeminiFailure, YieldsExactlyOneErrorPiece) {
  AiStandin service(kKey);
  service.respond_with(GetParam().reply);
  // One second keeps the stall case short, as that one ends only when the time-out does.
  const auto stream = client_for(service, 1s).generate_response_stream("Q?", "ctx");

  const auto pieces = draw_all(*stream);
  // One piece also when usable text came first: in part_not_text the "Call " before the function
  // call must not be delivered ahead of the error.
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_THAT(pieces[0], StartsWith("Error: "));
  EXPECT_THAT(pieces[0], HasSubstr(GetParam().expected_in_description));
  EXPECT_THAT(pieces[0], Not(HasSubstr(kKey)));
  EXPECT_FALSE(stream->next());
  EXPECT_EQ(service.request_count(), 1u);  // no retry
}

// Each expected text is a part of the message that tells the cause, such as the status, the
// service's own message or the finish reason. The redirect case expects the 302 itself to be
// reported.
INSTANTIATE_TEST_SUITE_P(
    Replies, GeminiFailure,
    testing::Values(
        FailureCase{"quota", AiReply::error(429, "Resource has been exhausted (e.g. check quota)."),
                    "429: Resource has been exhausted"},
        FailureCase{"service_fault", AiReply::error(500, "An internal error has occurred."),
                    "500: An internal error has occurred."},
        FailureCase{"status_without_json", AiReply::raw(503, "<html>Service Unavailable</html>"), "503"},
        // A service that repeats the key in its message must not get it onto the screen.
        FailureCase{"message_echoing_key", AiReply::error(400, std::string("API key not valid: ") + kKey),
                    "API key not valid: [key]"},
        FailureCase{"not_json", AiReply::raw(200, "Hello, not JSON"), "not JSON"},
        FailureCase{"no_candidates", AiReply::no_candidates(), "no answer"},
        FailureCase{"candidate_without_content", AiReply::raw(200, R"({"candidates":[{"finishReason":"SAFETY"}]})"),
                    "SAFETY"},
        FailureCase{"only_thoughts", AiReply::parts({{"thinking", true}}), "no text"},
        FailureCase{"part_not_text",
                    AiReply::raw(200, R"({"candidates":[{"content":{"parts":[{"text":"Call "},)"
                                      R"({"functionCall":{"name":"f","args":{}}}]}}]})"),
                    "something other than text"},
        FailureCase{"redirect", AiReply{test::Reply::redirect("https://elsewhere.invalid/")}, "302"},
        FailureCase{"nested_one_past_the_bound", AiReply::raw(200, reply_nesting(65, "Too deep.")), "nests deeper"},
        FailureCase{"stall_past_time_out", AiReply::stall(), "failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GeminiNesting, AReplySixtyFourLevelsDeepIsReadAndADeeperBombIsAnError) {
  AiStandin service(kKey);
  // Queued replies go out in order, one per request, so the first draw below gets this one and the
  // second gets the bomb.
  service.queue(AiReply::raw(200, reply_nesting(64, "Deep but fine.")));
  // Well-formed, 500,000 levels in just under the 1 MiB a reply may take: an
  // unbounded parse would build every level.
  service.queue(AiReply::raw(200, reply_nesting(500'000, "Never shown.")));
  const auto client = client_for(service);

  EXPECT_EQ(draw_all(*client.generate_response_stream("Q1")), std::vector<std::string>{"Deep but fine."});
  const auto pieces = draw_all(*client.generate_response_stream("Q2"));
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_THAT(pieces[0], StartsWith("Error: "));
  EXPECT_THAT(pieces[0], HasSubstr("nests deeper than 64 levels"));
}

// A reply whose answer is "Fits." and that is `bytes` long: a member
// "padding" makes up the length.
std::string reply_of(std::size_t bytes) {
  const std::string head = R"({"candidates":[{"content":{"parts":[{"text":"Fits."}],"role":"model"}}],"padding":")";
  const std::string tail = R"("})";
  // The padding is one byte per 'x', so the total comes out exact. `bytes` must be at least the
  // length of head and tail together, or the subtraction wraps around.
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

struct SizeCase {
  const char* name;
  std::size_t bytes;
  bool answered;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class GeminiReplySize : public testing::TestWithParam<SizeCase> {};

TEST_P(GeminiReplySize, LargerThanOneMibIsOneErrorPiece) {
  AiStandin service(kKey);
  const std::string reply = reply_of(GetParam().bytes);
  // Checks the builder first: the two cases differ by a single byte, so a reply of slightly wrong
  // length would test the wrong side of the bound.
  ASSERT_EQ(reply.size(), GetParam().bytes);
  service.respond_with(AiReply::raw(200, reply));

  const auto pieces = draw_all(*client_for(service).generate_response_stream("Q?"));
  if (GetParam().answered) {
    EXPECT_EQ(pieces, std::vector<std::string>{"Fits."});
  } else {
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_THAT(pieces[0], StartsWith("Error: "));
    EXPECT_THAT(pieces[0], HasSubstr("larger than"));
    EXPECT_THAT(pieces[0], Not(HasSubstr(kKey)));
  }
  EXPECT_EQ(service.request_count(), 1u);
}

// 1,048,576 is 1024 * 1024, exactly 1 MiB: the bound itself is still accepted, and the next byte
// is refused.
INSTANTIATE_TEST_SUITE_P(Sizes, GeminiReplySize,
                         testing::Values(SizeCase{"at_the_bound", 1'048'576, true},
                                         SizeCase{"one_byte_past_the_bound", 1'048'577, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GeminiFailure, WrongKeyIsRefusedByTheServiceAndReported) {
  AiStandin service("the-right-key");
  const auto stream = client_for(service).generate_response_stream("Q?");
  const auto pieces = draw_all(*stream);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_THAT(pieces[0], StartsWith("Error: "));
  EXPECT_THAT(pieces[0], HasSubstr("400: API key not valid"));
  EXPECT_THAT(pieces[0], Not(HasSubstr(kKey)));
}

TEST(GeminiFailure, UnreachableServiceYieldsOneErrorPiece) {
  test::RefusingPort port;
  const GeminiClient client(kKey, GeminiSettings{port.url(), 5s});
  const auto pieces = draw_all(*client.generate_response_stream("Q?"));
  ASSERT_EQ(pieces.size(), 1u);
  // Only the prefix is checked, because no service reply exists here whose status or message could
  // be expected.
  EXPECT_THAT(pieces[0], StartsWith("Error: "));
  EXPECT_THAT(pieces[0], Not(HasSubstr(kKey)));
}

TEST(GeminiFailure, KeyWithALineBreakNeverLeavesTheProcess) {
  // Such a key would otherwise write headers of its own into the request.
  const std::string key = "abc\r\nX-Injected: 1";
  AiStandin service(key);
  const GeminiClient client(key, GeminiSettings{service.base_url(), 5s});
  const auto pieces = draw_all(*client.generate_response_stream("Q?"));
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_THAT(pieces[0], StartsWith("Error: "));
  EXPECT_THAT(pieces[0], Not(HasSubstr("X-Injected")));
  EXPECT_EQ(service.request_count(), 0u);
}

TEST(GeminiFailure, TheClientServesTheNextRequestAfterAFailure) {
  AiStandin service(kKey);
  service.queue(AiReply::error(500, "boom"));
  const auto client = client_for(service);
  EXPECT_THAT(draw_all(*client.generate_response_stream("Q1")), testing::ElementsAre(StartsWith("Error: ")));
  EXPECT_EQ(draw_all(*client.generate_response_stream("Q2")), std::vector<std::string>{"OK"});
}

}  // namespace
}  // namespace pellamor
