/*
 * Cuts and normalises text by scanning bytes and copying the pieces into new strings, so no result
 * points into the caller's buffer. last_lines builds on strip and split_lines; the other functions
 * work alone.
 */
#include "window/text_util.h"

#include <stdexcept>

#include "platform/utf8.h"

namespace pellamor {
namespace {

// Matches ASCII bytes only, whatever the locale, so stripping never cuts into a multi-byte UTF-8
// character.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::string strip(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(s.substr(start));
      return lines;
    }
    lines.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string last_lines(std::string_view text, std::size_t count) {
  const std::string stripped = strip(text);
  if (stripped.empty()) return {};
  const std::vector<std::string> lines = split_lines(stripped);
  // The test keeps the unsigned subtraction from wrapping: 120 lines with count 100 start at 20, 3
  // lines at 0.
  const std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i != first) out += '\n';
    out += lines[i];
  }
  return out;
}

TranscriptLine split_transcript_line(std::string_view line) {
  const std::size_t sep = line.find("]: ");
  if (line.empty() || line.front() != '[' || sep == std::string_view::npos) return {std::nullopt, std::string(line)};
  // For "[Me]: hi", sep is 3 and the label starts as "[Me"; the message begins at 6. "[]: hi"
  // gives an empty speaker, not a missing one.
  std::string_view label = line.substr(0, sep);
  while (!label.empty() && (label.front() == '[' || label.front() == ']')) label.remove_prefix(1);
  while (!label.empty() && (label.back() == '[' || label.back() == ']')) label.remove_suffix(1);
  return {std::string(label), std::string(line.substr(sep + 3))};
}

std::string decode_text_file(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = utf8::sequence_length(bytes, i);
    if (len == 0) throw std::runtime_error("the file is not valid UTF-8 text");
    if (bytes[i] == '\r') {
      out += '\n';
      // Takes the LF of a CR LF pair too, so "a\r\nb" gets one line break, while "\r\r\n" gets
      // two.
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      ++i;
      continue;
    }
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

std::string file_name_of(std::string_view path) {
  const std::size_t pos = path.find_last_of("/\\");
  // A path ending in a separator gives an empty name.
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

}  // namespace pellamor
