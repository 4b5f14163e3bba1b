// Reading the résumé file the user picked: only a regular file, at most
// kResumeMaxBytes, opened so that the open itself cannot wait (a FIFO with no
// writer, a device). Any thread; the GUI thread calls it.
#pragma once

#include <cstddef>
#include <string>

namespace pellamor {

// The largest résumé file accepted, in bytes.
inline constexpr std::size_t kResumeMaxBytes = 5 * 1024 * 1024;

// The raw bytes of the file at path. Throws std::runtime_error when it cannot
// be opened or read, is not a regular file (a folder, a FIFO, a device such as
// /dev/zero) or holds more than kResumeMaxBytes; never reads more than
// kResumeMaxBytes + 1 bytes.
std::string read_resume_file(const std::string& path);

}  // namespace pellamor
