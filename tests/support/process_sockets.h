// The sockets a process holds open, read from /proc/PID/fd, for tests that a
// started program inherited none of the test's own. Any thread.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

namespace pellamor::test {

// The "socket:[INODE]" targets of the process's descriptors; empty when the
// process is gone or its descriptors cannot be read.
std::set<std::string> open_sockets(pid_t pid);

// The sockets `pid` holds that this process holds as well: ones it inherited.
std::set<std::string> sockets_shared_with(pid_t pid);

}  // namespace pellamor::test
