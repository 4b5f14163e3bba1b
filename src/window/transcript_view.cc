// The transcript view: appending lines, the automatic answer trigger, the
// trim to the last 100 lines, and clearing.
#include "window/modern_pellamor.h"
#include "window/text_util.h"

namespace pellamor {
namespace {

constexpr int kKeptLines = 100;

}  // namespace

void ModernPellamor::_update_display(const std::string& text) {
  if (text.empty()) return;
  auto [current_speaker, message] = split_transcript_line(text);
  // A line without a speaker counts as a change of speaker.
  if (last_speaker && current_speaker != last_speaker) transcription_text->insert_end("\n");
  if (current_speaker) {
    transcription_text->insert_end("[" + *current_speaker + "]: " + message + "\n");
  } else {
    transcription_text->insert_end(message + "\n");
  }
  transcription_text->see_end();
  last_speaker = current_speaker;
  if (auto_answer_enabled->get() && text.find_first_of("?.!") != std::string::npos) {
    generate_answer();
  }
}

void ModernPellamor::trim_transcription() {
  const int n = transcription_text->line_count();
  if (n > kKeptLines) transcription_text->delete_lines(1, n - kKeptLines);
}

void ModernPellamor::clear_all() {
  transcription_text->delete_all();
  response_text->delete_all();
  placeholder_shown_ = false;
  last_speaker.reset();
  queue_status("Cleared", status::kGreen);
}

}  // namespace pellamor
