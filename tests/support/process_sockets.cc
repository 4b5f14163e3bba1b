/*
 * Finds sockets by walking the descriptor directories under /proc. Two processes are compared by
 * the link targets of their descriptors, while this process's own sockets are told apart by asking
 * the kernel for their two endpoints.
 */
#include "support/process_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>

namespace pellamor::test {

std::set<std::string> open_sockets(pid_t pid) {
  std::set<std::string> sockets;
  std::error_code ec;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  // The error_code overloads keep this from throwing: a failed open or step ends the loop with
  // what was gathered so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code read_error;
    const std::string target = std::filesystem::read_symlink(it->path(), read_error).string();
    // A descriptor closed between listing and reading sets read_error and is skipped.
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

int own_tcp_socket(std::uint16_t local_port, std::uint16_t remote_port) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    int fd = -1;
    try {
      fd = std::stoi(it->path().filename().string());
    } catch (const std::exception&) {
      continue;  // not a descriptor number
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_in local{}, remote{};
    socklen_t local_length = sizeof local, remote_length = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 || local.sin_family != AF_INET) continue;
    // Listening and unconnected sockets have no peer, so they drop out here.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0) continue;
    // Ports are stored in network byte order. The descriptor is returned as it is, not duplicated,
    // so it still belongs to the code that opened it.
    if (ntohs(local.sin_port) == local_port && ntohs(remote.sin_port) == remote_port) return fd;
  }
  return -1;
}

}  // namespace pellamor::test
