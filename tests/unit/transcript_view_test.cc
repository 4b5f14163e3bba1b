// The transcript view: speaker changes, the line split, trimming, clearing,
// the automatic answer trigger, long lines, and no undo history.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "support/thread_cpu.h"
#include "support/window_fixture.h"

namespace pellamor {
namespace {


// A transcript line of about `bytes` bytes: words, and at its very end "END.".
std::string long_line(std::size_t bytes) {
  std::string line = "[Interviewer]: ";
  while (line.size() + 5 < bytes) line += "so tell me about a time when ";
  return line + "END.";
}

class TranscriptView : public test::WindowTest {
 protected:
  std::string view() { return window->transcription_text->get_all(); }
  void show(const std::vector<std::string>& lines) {
    for (const auto& l : lines) window->_update_display(l);
  }
  std::string tcl(std::initializer_list<std::string_view> words) { return window->interp().call(words); }
  const std::string& text_path() { return window->transcription_text->text_path(); }
  bool end_shown() { return test::shows_its_end(*window, *window->transcription_text); }
  // The longest event-loop step until the view shows its end, and, when
  // `measured`, until Tk has measured all its lines as well. Steps are timed
  // in this thread's CPU time, as every figure below: the fault these tests
  // catch is work, and a machine busy with other tests only stretches the
  // wall clock.
  std::optional<double> longest_step_until_settled(bool measured = true) {
    return test::longest_step_until(
        [&] { return end_shown() && (!measured || test::lines_measured(*window, *window->transcription_text)); },
        std::chrono::seconds(60), test::StepTime::thread_cpu);
  }
};

// In CPU time: far above what a step costs now (tens to a few hundred ms, the
// sanitizer builds included) and far below what ten long lines cost when Tk
// kept them in one run each (over 15 s).
constexpr double kStepBoundMs = 2000;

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

// A line of the largest size a speech message can carry must not stall the
// GUI thread, and the view must still show its very end.
TEST_F(TranscriptView, LongLineShowsItsEndWithoutStallingTheWindow) {
  for (int i = 0; i < 20; ++i) window->_update_display("[Candidate]: short line " + std::to_string(i));
  ASSERT_TRUE(longest_step_until_settled());
  for (std::size_t bytes : {16u << 10, 64u << 10}) {
    const std::string line = long_line(bytes);
    const double start = test::thread_cpu_ms();
    window->_update_display(line);
    const double display_ms = test::thread_cpu_ms() - start;
    const auto longest = longest_step_until_settled();
    ASSERT_TRUE(longest) << bytes;
    EXPECT_LT(std::max(display_ms, *longest), kStepBoundMs) << bytes;
    EXPECT_TRUE(end_shown()) << bytes;
    EXPECT_EQ(window->interp().call({text_path(), "get", "end-6c", "end-1c"}), "END.\n") << bytes;
    EXPECT_EQ(view().substr(view().size() - line.size() - 1), line + "\n") << bytes;
  }
}

// Ten such lines in one run of the pump, then the trim that drops them. (Tk
// goes on measuring the long lines in the background for seconds; the
// benchmark follows that to its end, this test only until the end is shown.)
TEST_F(TranscriptView, PumpRunOfTenLongLinesAndTheirTrimStayResponsive) {
  ASSERT_TRUE(longest_step_until_settled());
  for (int i = 0; i < 10; ++i) window->update_transcription(long_line(64u << 10));
  const double start = test::thread_cpu_ms();
  window->process_gui_updates();
  test::stop_timers(*window);
  const double pump_ms = test::thread_cpu_ms() - start;
  EXPECT_TRUE(window->gui_update_queue.empty());
  auto longest = longest_step_until_settled(false);
  ASSERT_TRUE(longest);
  EXPECT_LT(std::max(pump_ms, *longest), kStepBoundMs);
  EXPECT_TRUE(end_shown());

  for (int i = 0; i < 100; ++i) window->_update_display("[Interviewer]: short line " + std::to_string(i));
  const double trim_start = test::thread_cpu_ms();
  window->trim_transcription();
  const double trim_ms = test::thread_cpu_ms() - trim_start;
  longest = longest_step_until_settled();
  ASSERT_TRUE(longest);
  EXPECT_LT(std::max(trim_ms, *longest), kStepBoundMs);
  EXPECT_EQ(view().find("END."), std::string::npos);
  EXPECT_EQ(window->transcription_text->line_count(), 101);
  EXPECT_TRUE(end_shown());
}

// The views that only the program fills keep no undo history: what the trim
// or the clear removed stays removed. The context box, where the user types,
// can still undo.
TEST_F(TranscriptView, UndoBringsNothingBackInTheProgramsViews) {
  for (int i = 1; i <= 150; ++i) window->_update_display("[Candidate]: line " + std::to_string(i));
  window->trim_transcription();
  const std::string trimmed = view();
  window->response_text->insert_end("an earlier answer");
  window->response_text->delete_all();
  for (int i = 0; i < 3; ++i) {
    tcl({"event", "generate", text_path(), "<<Undo>>"});
    tcl({"event", "generate", window->response_text->text_path(), "<<Undo>>"});
  }
  EXPECT_EQ(view(), trimmed);
  EXPECT_EQ(view().substr(0, view().find('\n')), "[Candidate]: line 51");
  EXPECT_EQ(window->response_text->get_all(), "");

  window->context_text->insert_end("Payments team");
  tcl({"event", "generate", window->context_text->text_path(), "<<Undo>>"});
  EXPECT_EQ(window->context_text->get_all(), "");
}

}  // namespace
}  // namespace pellamor
