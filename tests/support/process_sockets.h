// The sockets a process holds open, read from /proc/PID/fd, for tests that a
// started program inherited none of the test's own. Any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>

namespace pellamor::test {

// The "socket:[INODE]" targets of the process's descriptors; empty when the
// process is gone or its descriptors cannot be read.
std::set<std::string> open_sockets(pid_t pid);

// The sockets `pid` holds that this process holds as well: ones it inherited.
std::set<std::string> sockets_shared_with(pid_t pid);

// This process's own descriptor of the loopback TCP connection from
// local_port to remote_port, or -1: for a test that changes the options of a
// socket the code under test made.
int own_tcp_socket(std::uint16_t local_port, std::uint16_t remote_port);

}  // namespace pellamor::test
