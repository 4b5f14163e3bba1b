// Résumé upload: a text file picked in Tk's file-open dialog.
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "window/modern_pellamor.h"
#include "window/text_util.h"

namespace pellamor {
namespace {

// The whole file in one read; throws when it cannot be opened or read.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return std::move(bytes).str();
}

}  // namespace

void ModernPellamor::upload_resume() {
  const std::string file_path = interp().call({"tk_getOpenFile", "-filetypes", "{{Text Files} {*.txt}}"});
  if (file_path.empty()) return;
  // Any failure to read, decode or show the file is reported as a status;
  // the text is replaced only once the whole file has been decoded.
  try {
    resume_text = decode_text_file(read_file(file_path));
    resume_label->set_text("✓ Resume: " + file_name_of(file_path));
    resume_label->set_text_color(status::kGreen);
  } catch (...) {
    queue_status("Resume error", status::kRed);
  }
}

}  // namespace pellamor
