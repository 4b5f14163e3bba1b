#include "support/process_sockets.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>

namespace pellamor::test {

std::set<std::string> open_sockets(pid_t pid) {
  std::set<std::string> sockets;
  std::error_code ec;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code read_error;
    const std::string target = std::filesystem::read_symlink(it->path(), read_error).string();
    if (!read_error && target.rfind("socket:", 0) == 0) sockets.insert(target);
  }
  return sockets;
}

std::set<std::string> sockets_shared_with(pid_t pid) {
  const std::set<std::string> theirs = open_sockets(pid);
  const std::set<std::string> ours = open_sockets(::getpid());
  std::set<std::string> shared;
  std::set_intersection(theirs.begin(), theirs.end(), ours.begin(), ours.end(),
                        std::inserter(shared, shared.end()));
  return shared;
}

}  // namespace pellamor::test
