// Answer generation in the window: the request on the worker pool against a
// local AI stand-in, the placeholder, the pieces, the statuses, and the switch.
#include <gtest/gtest.h>

#include "support/ai_standin.h"
#include "support/window_fixture.h"

namespace pellamor {
namespace {

using namespace std::chrono_literals;

class AnswerGeneration : public test::WindowTest {
 protected:
  void SetUp() override {
    test::WindowTest::SetUp();
    GeminiSettings settings;
    settings.base_url = ai.base_url();
    settings.timeout = 5s;
    window->gemini_client = std::make_shared<GeminiClient>("ai-test-key", settings);
  }
  // Waits for the worker to finish and returns what it queued, in order.
  std::vector<GuiUpdate> finish_request() {
    // The flag going false is the sign that the worker has queued its last update. The updates are
    // then taken, put back and run, so a test can check both their order and their effect on the
    // window.
    EXPECT_TRUE(test::wait_until([&] { return !window->generating_response.load(); }, 15s));
    std::vector<GuiUpdate> updates = test::take_all(*window);
    for (const auto& u : updates) window->gui_update_queue.put_nowait(u);
    test::drain(*window);
    return updates;
  }
  static std::vector<std::string> pieces(const std::vector<GuiUpdate>& updates) {
    std::vector<std::string> out;
    for (const auto& u : updates) {
      if (u.action == GuiAction::update_response_streaming) out.push_back(u.args.at(0));
    }
    return out;
  }
  std::string answer_box() { return window->response_text->get_all(); }

  test::AiStandin ai{"ai-test-key"};
};

TEST_F(AnswerGeneration, PlaceholderThenPiecesThenReady) {
  // 120 characters arrive as pieces of 50, 50 and 20.
  const std::string reply(120, 'a');
  ai.respond_with(test::AiReply::text(reply));
  window->_update_display("[Interviewer]: Tell me about yourself.");
  window->generate_answer();
  // Nothing has been drained yet, so generate_answer() itself must have written the placeholder on
  // this thread.
  EXPECT_EQ(answer_box(), "✨ Generating response...\n\n");
  const std::vector<GuiUpdate> updates = finish_request();
  EXPECT_EQ(pieces(updates), (std::vector<std::string>{reply.substr(0, 50), reply.substr(50, 50), reply.substr(100)}));
  EXPECT_EQ(test::statuses(updates), (std::vector<std::string>{"Generating...", "Ready"}));
  // Equality also shows that the first piece replaced the placeholder instead of following it.
  EXPECT_EQ(answer_box(), reply);
  EXPECT_EQ(window->status_indicator->text_color(), "#2ECC71");
}

TEST_F(AnswerGeneration, SendsTheLastTenLinesTheResumeAndTheStrippedContext) {
  for (int i = 1; i <= 6; ++i) {
    window->_update_display("[Interviewer]: question " + std::to_string(i));
    window->_update_display("[Candidate]: answer " + std::to_string(i));
  }
  window->resume_text = "Ten years of C++";
  // Only the outer whitespace goes: the line break and the space before "at Acme" are still in the
  // prompt below.
  window->context_text->insert_end("  Payments team\n at Acme  \n");
  window->generate_answer();
  finish_request();
  ASSERT_EQ(ai.prompts().size(), 1u);
  // Q1 _ A1 _ Q2 ... _ A6: the last 10 lines begin with the blank before A4.
  const std::string excerpt =
      "\n[Candidate]: answer 4\n\n[Interviewer]: question 5\n\n[Candidate]: answer 5\n\n"
      "[Interviewer]: question 6\n\n[Candidate]: answer 6";
  EXPECT_EQ(ai.prompts()[0], build_prompt(excerpt, "Resume: Ten years of C++\n\nCompany Background: Payments team\n at Acme"));
  EXPECT_EQ(window->company_background, "Payments team\n at Acme");
}

TEST_F(AnswerGeneration, AnAnswerThatBeginsWithTheSparkleIsShownWhole) {
  // At 76 characters this takes more than one piece, so the box already begins with the sparkle
  // when the second arrives. Recognising the placeholder by that symbol alone would wipe the first
  // piece.
  const std::string reply = "✨ Great question! My greatest strength is that I keep going when it is hard.";
  ai.respond_with(test::AiReply::text(reply));
  window->_update_display("[Interviewer]: Strengths?");
  window->generate_answer();
  finish_request();
  EXPECT_EQ(answer_box(), reply);
}

TEST_F(AnswerGeneration, ABusyRequestDropsTheNextAndAnEmptyTranscriptSendsNothing) {
  window->response_text->insert_end("previous answer");
  window->generate_answer();  // empty transcript
  // The early return comes before the placeholder and the flag, which is why the previous answer
  // survives.
  EXPECT_FALSE(window->generating_response.load());
  EXPECT_TRUE(window->gui_update_queue.empty());
  EXPECT_EQ(answer_box(), "previous answer");

  window->_update_display("[Interviewer]: Hello?");
  // Set by hand with no worker behind it, so the test also has to clear it at the end.
  window->generating_response = true;  // an answer in progress
  window->generate_answer();
  EXPECT_TRUE(window->gui_update_queue.empty());
  EXPECT_EQ(answer_box(), "previous answer");
  EXPECT_EQ(ai.request_count(), 0u);
  window->generating_response = false;
}

TEST_F(AnswerGeneration, NoAnswerClientShowsApiNotAvailable) {
  // A missing client ends like an ordinary request: the message replaces the placeholder, the flag
  // falls and "Ready" comes last.
  window->gemini_client.store(nullptr);
  window->_update_display("[Interviewer]: Hello?");
  window->generate_answer();
  const auto updates = finish_request();
  EXPECT_EQ(answer_box(), "API not available.");
  EXPECT_EQ(test::statuses(updates).back(), "Ready");
}

TEST_F(AnswerGeneration, AFailedRequestShowsOneErrorThenReady) {
  ai.respond_with(test::AiReply::error(500, "Internal error encountered."));
  window->_update_display("[Interviewer]: Hello?");
  window->generate_answer();
  const auto updates = finish_request();
  ASSERT_EQ(pieces(updates).size(), 1u);
  // rfind from position 0 can match only at the very start, so the placeholder must be gone.
  EXPECT_EQ(answer_box().rfind("Error: ", 0), 0u) << answer_box();
  // The error text is shown to the user and must not carry the API key.
  EXPECT_EQ(answer_box().find("ai-test-key"), std::string::npos);
  EXPECT_EQ(test::statuses(updates).back(), "Ready");
}

TEST_F(AnswerGeneration, AnEmptyReplyLeavesThePlaceholder) {
  ai.respond_with(test::AiReply::text(""));
  window->_update_display("[Interviewer]: Hello?");
  window->generate_answer();
  const auto updates = finish_request();
  // The placeholder gives way only when a piece arrives, and an empty reply produces none.
  EXPECT_TRUE(pieces(updates).empty());
  EXPECT_EQ(answer_box(), "✨ Generating response...\n\n");
  EXPECT_EQ(test::statuses(updates).back(), "Ready");
}

TEST_F(AnswerGeneration, ClearingDuringAnAnswerLetsTheRestArriveInTheEmptyBox) {
  const std::string reply(80, 'b');
  ai.respond_with(test::AiReply::text(reply));
  window->_update_display("[Interviewer]: Hello?");
  window->generate_answer();
  // This wait runs no updates, so both pieces, 50 and 30 characters, are still queued when
  // clear_all() empties the box. The drain then writes them into it.
  ASSERT_TRUE(test::wait_until([&] { return !window->generating_response.load(); }, 15s));
  window->clear_all();
  test::drain(*window);
  EXPECT_EQ(answer_box(), reply);
  EXPECT_EQ(window->status_label->text(), "Cleared");  // queued after this request's "Ready"
}

TEST_F(AnswerGeneration, TheSwitchReportsItsStateInGreen) {
  window->auto_switch->toggle();
  // toggle() only queues the status; with the timers stopped, the label changes when the queue is
  // run here.
  window->process_gui_updates();
  EXPECT_EQ(window->status_label->text(), "Auto-answer enabled");
  EXPECT_EQ(window->status_indicator->text_color(), "#2ECC71");
  window->auto_switch->toggle();
  window->process_gui_updates();
  EXPECT_EQ(window->status_label->text(), "Auto-answer disabled");
  EXPECT_EQ(window->status_indicator->text_color(), "#2ECC71");
}

}  // namespace
}  // namespace pellamor
