// Small text helpers of the window: whitespace stripping, line splitting and
// the strict UTF-8 reading of a résumé file. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellamor {

// Without leading and trailing whitespace (space, \t, \n, \v, \f, \r).
std::string strip(std::string_view s);
// The lines of s, split at every LF (an empty s gives one empty line).
std::vector<std::string> split_lines(std::string_view s);
// The last `count` lines of the stripped text joined by LF; empty for blank text.
std::string last_lines(std::string_view text, std::size_t count);

// A transcript line split at its first "]: ": the speaker label (the part
// before it without '[' and ']' at either end) and the message after it. A line
// not of the form "[label]: message" has no speaker and is all message.
struct TranscriptLine {
  std::optional<std::string> speaker;
  std::string message;
};
TranscriptLine split_transcript_line(std::string_view line);

// Decodes file bytes as strict UTF-8 text: throws std::runtime_error for
// invalid UTF-8; CR LF and lone CR become LF; a leading byte-order mark stays.
std::string decode_text_file(std::string_view bytes);
// The part of a path after its last slash or backslash.
std::string file_name_of(std::string_view path);

}  // namespace pellamor
