// Answer generation: the request on the worker pool, its pieces shown as they
// arrive, and the automatic-answer switch.
#include "window/modern_pellamor.h"
#include "window/text_util.h"

namespace pellamor {
namespace {

constexpr std::size_t kExcerptLines = 10;
const std::string kPlaceholder = "✨ Generating response...\n\n";

// The request's body on a worker thread: every piece queued the moment it is
// drawn, then the in-progress mark cleared, then "Ready".
void stream_response(ModernPellamor& window, const std::string& text, const std::string& additional_context) {
  try {
    if (std::shared_ptr<GeminiClient> client = window.gemini_client.load()) {
      std::unique_ptr<PieceStream> pieces = client->generate_response_stream(text, additional_context);
      while (std::optional<std::string> piece = pieces->next()) {
        window.queue_gui_update(GuiAction::update_response_streaming, {*piece});
      }
    } else {
      window.queue_gui_update(GuiAction::update_response_streaming, {"API not available."});
    }
  } catch (const std::exception& e) {
    window.queue_gui_update(GuiAction::update_response_streaming, {std::string("Error: ") + e.what()});
  } catch (...) {
    window.queue_gui_update(GuiAction::update_response_streaming, {"Error: the request failed"});
  }
  window.generating_response = false;
  window.queue_status("Ready", status::kGreen);
}

}  // namespace

void ModernPellamor::generate_answer() {
  if (generating_response) return;
  generating_response = true;
  std::string text = last_lines(transcription_text->get_all(), kExcerptLines);
  if (text.empty()) {
    generating_response = false;
    return;
  }
  queue_status("Generating...", status::kAmber);
  response_text->delete_all();
  response_text->insert_end(kPlaceholder);
  placeholder_shown_ = true;
  company_background = strip(context_text->get_all());
  std::string additional_context = "Resume: " + resume_text + "\n\n" + "Company Background: " + company_background;
  executor.submit([this, text = std::move(text), additional_context = std::move(additional_context)] {
    stream_response(*this, text, additional_context);
  });
}

void ModernPellamor::_update_response_streaming(const std::string& chunk) {
  // Only the placeholder that generate_answer put there is replaced; an answer
  // that itself begins with "✨" is shown whole.
  if (placeholder_shown_) {
    placeholder_shown_ = false;
    if (response_text->get_all().rfind(kPlaceholder, 0) == 0) response_text->delete_all();
  }
  response_text->insert_end(chunk);
  response_text->see_end();
}

void ModernPellamor::toggle_auto_answer() {
  queue_status(std::string("Auto-answer ") + (auto_answer_enabled->get() ? "enabled" : "disabled"),
               status::kGreen);
}

}  // namespace pellamor
