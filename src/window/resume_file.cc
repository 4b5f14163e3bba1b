#include "window/resume_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace pellamor {
namespace {

// Closes the descriptor when the read ends, on success and on failure.
struct Descriptor {
  explicit Descriptor(int f) : fd(f) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

}  // namespace

std::string read_resume_file(const std::string& path) {
  // O_NONBLOCK: opening a FIFO or a device never waits; it is refused below.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) throw std::runtime_error("cannot open " + path);
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) throw std::runtime_error("cannot read " + path);
  if (!S_ISREG(info.st_mode)) throw std::runtime_error("not a regular file: " + path);

  // One byte past the bound tells a file that is too large, whatever its
  // size said when it was opened (it may still be growing).
  std::string bytes;
  bytes.reserve(std::min<std::size_t>(static_cast<std::size_t>(info.st_size), kResumeMaxBytes) + 1);
  char buf[1 << 16];
  while (bytes.size() <= kResumeMaxBytes) {
    const std::size_t want = std::min(sizeof buf, kResumeMaxBytes + 1 - bytes.size());
    const ssize_t n = ::read(file.fd, buf, want);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot read " + path);
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (bytes.size() > kResumeMaxBytes) throw std::runtime_error("larger than the résumé bound: " + path);
  return bytes;
}

}  // namespace pellamor
