// The transcript view: speaker changes, the line split, trimming, clearing,
// and the automatic answer trigger.
#include <gtest/gtest.h>

#include "support/window_fixture.h"

namespace pellamor {
namespace {

class TranscriptView : public test::WindowTest {
 protected:
  std::string view() { return window->transcription_text->get_all(); }
  void show(const std::vector<std::string>& lines) {
    for (const auto& l : lines) window->_update_display(l);
  }
};

TEST_F(TranscriptView, BlankLineExactlyAtEachChangeOfSpeaker) {
  show({"[Candidate]: Hi", "[Candidate]: there", "[Interviewer]: Why us", "[Candidate]: Because"});
  EXPECT_EQ(view(),
            "[Candidate]: Hi\n[Candidate]: there\n\n[Interviewer]: Why us\n\n[Candidate]: Because\n");
  EXPECT_EQ(window->last_speaker, "Candidate");
}

TEST_F(TranscriptView, SplitsAtTheFirstSeparatorOnly) {
  show({"[Interviewer]: see [note]: here ]: too"});
  EXPECT_EQ(view(), "[Interviewer]: see [note]: here ]: too\n");
  EXPECT_EQ(window->last_speaker, "Interviewer");
}

TEST_F(TranscriptView, EmptyLineChangesNothing) {
  show({"[Candidate]: a"});
  window->_update_display("");
  EXPECT_EQ(view(), "[Candidate]: a\n");
  EXPECT_EQ(window->last_speaker, "Candidate");
}

TEST_F(TranscriptView, LineWithoutSpeakerStandsApartAndForgetsTheSpeaker) {
  show({"[Candidate]: a", "plain text", "[Candidate]: b"});
  EXPECT_EQ(view(), "[Candidate]: a\n\nplain text\n[Candidate]: b\n");
}

TEST_F(TranscriptView, NonAsciiAndEmojiSurviveTheView) {
  show({"[Interviewer]: Grüße 👋 — naïve café?"});
  EXPECT_EQ(view(), "[Interviewer]: Grüße 👋 — naïve café?\n");
}

TEST_F(TranscriptView, TrimKeepsTheLastHundredLines) {
  struct Case {
    int lines;
    int first_kept;
  } cases[] = {{100, 1}, {101, 2}, {150, 51}};
  for (const auto& c : cases) {
    window->clear_all();
    for (int i = 1; i <= c.lines; ++i) window->_update_display("[Candidate]: line " + std::to_string(i));
    window->trim_transcription();
    const std::string text = view();
    EXPECT_EQ(text.substr(0, text.find('\n')), "[Candidate]: line " + std::to_string(c.first_kept)) << c.lines;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 100) << c.lines;
  }
}

TEST_F(TranscriptView, TrimCountsBlankSeparatorsAndWrappedLinesOnce) {
  const std::string long_line(2000, 'x');
  window->_update_display("[Candidate]: " + long_line);
  for (int i = 0; i < 50; ++i) {
    window->_update_display("[Interviewer]: q");
    window->_update_display("[Candidate]: a");
  }
  // 1 + 50 × 4 - 1 = 200 lines, the long one first.
  window->trim_transcription();
  const std::string text = view();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 100);
  EXPECT_EQ(text.find(long_line), std::string::npos);
}

TEST_F(TranscriptView, ClearEmptiesBothBoxesAndQueuedLinesStillShowAfterIt) {
  show({"[Interviewer]: old"});
  window->response_text->insert_end("an answer");
  window->update_transcription("[Interviewer]: queued one");
  window->update_transcription("[Candidate]: queued two");
  window->clear_all();
  EXPECT_EQ(view(), "");
  EXPECT_EQ(window->response_text->get_all(), "");
  EXPECT_FALSE(window->last_speaker);
  window->process_gui_updates();
  EXPECT_EQ(view(), "[Interviewer]: queued one\n\n[Candidate]: queued two\n");
  EXPECT_EQ(window->status_label->text(), "Cleared");
  EXPECT_EQ(window->status_indicator->text_color(), "#2ECC71");
}

TEST_F(TranscriptView, AutomaticAnswerStartsOnQuestionFullStopOrExclamation) {
  struct Case {
    bool enabled;
    std::string line;
    bool starts;
  } cases[] = {
      {true, "[Interviewer]: Why do you want this job?", true},
      {true, "[Candidate]: I led a team.", true},
      {true, "[Interviewer]: Great!", true},
      {true, "[Interviewer]: It grew 3", false},
      {true, "[Interviewer]: version 3.5", true},
      {false, "[Interviewer]: Why?", false},
  };
  for (const auto& c : cases) {
    window->clear_all();
    window->auto_answer_enabled->set(c.enabled);
    window->_update_display(c.line);
    const bool started = window->response_text->get_all().rfind("✨ Generating response...", 0) == 0;
    EXPECT_EQ(started, c.starts) << c.line;
    // No answer client here: the request ends with "API not available.".
    ASSERT_TRUE(test::wait_until([&] { return !window->generating_response.load(); }));
  }
}

}  // namespace
}  // namespace pellamor
