// Résumé upload: a text file picked in Tk's file-open dialog, read only when
// it is a regular file of at most kResumeMaxBytes.
#include "window/modern_pellamor.h"
#include "window/resume_file.h"
#include "window/text_util.h"

namespace pellamor {

void ModernPellamor::upload_resume() {
  // "" also when the window was closed while the dialog was open.
  const std::string file_path = ask_open_filename("{{Text Files} {*.txt}}");
  if (file_path.empty()) return;
  // Any failure to read, decode or show the file is reported as a status;
  // the text is replaced only once the whole file has been decoded.
  try {
    resume_text = decode_text_file(read_resume_file(file_path));
    resume_label->set_text("✓ Resume: " + file_name_of(file_path));
    resume_label->set_text_color(status::kGreen);
  } catch (...) {
    queue_status("Resume error", status::kRed);
  }
}

}  // namespace pellamor
