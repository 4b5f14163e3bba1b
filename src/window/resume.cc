// Résumé upload: a text file picked in Tk's file-open dialog.
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "window/modern_pellamor.h"
#include "window/text_util.h"

namespace pellamor {
namespace {

// The whole file in one pass; throws when it cannot be opened or read (a
// folder, no permission, an I/O error).
std::string read_file(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) throw std::runtime_error("cannot open " + path);
  std::string bytes;
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) bytes.append(buf, n);
  if (std::ferror(file.get())) throw std::runtime_error("cannot read " + path);
  return bytes;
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
