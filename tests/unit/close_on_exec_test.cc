// The stand-ins' sockets stay out of the programs a test starts: a started
// program that held a stand-in's listening socket would keep its port taken
// after the stand-in ended, and one that held an accepted connection would
// keep that connection open after the stand-in closed it.
#include "support/close_on_exec.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "support/ai_standin.h"
#include "support/https_standin.h"
#include "support/process_sockets.h"
#include "support/speech_standin.h"
#include "support/subprocess.h"
#include "support/window_fixture.h"

namespace pellamor {
namespace {

using namespace std::chrono_literals;

// A plain TCP connection to a loopback port (no TLS: being accepted is enough).
// Close-on-exec itself, so that only the stand-ins' side can leak.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A program started now, once it has run exec: the descriptors it holds are
// the ones it kept across exec.
std::unique_ptr<test::Process> start_program() {
  auto p = std::make_unique<test::Process>(std::vector<std::string>{"/bin/sh", "-c", "echo started; exec sleep 60"});
  EXPECT_TRUE(p->wait_for_output("started", 10s));
  return p;
}

TEST(CloseOnExec, AProgramStartedBesideTheStandinsHoldsNoneOfTheirSockets) {
  test::HttpsStandin keys([](const test::RecordedRequest&) { return test::Reply::json("{}"); });
  test::AiStandin ai("key");
  test::SpeechStandin speech;
  const std::size_t before = test::open_sockets(::getpid()).size();
  const int clients[] = {connect_to(keys.port()), connect_to(ai.port()), connect_to(speech.port())};
  for (int fd : clients) ASSERT_GE(fd, 0);
  // Each connection shows up twice in this process: the client's end and the
  // stand-in's accepted socket.
  ASSERT_TRUE(test::wait_until([&] { return test::open_sockets(::getpid()).size() >= before + 6; }));

  auto program = start_program();
  EXPECT_EQ(test::sockets_shared_with(program->pid()), std::set<std::string>{});
  for (int fd : clients) ::close(fd);
}

// The check above would pass on a /proc it cannot read: a socket left
// inheritable must be found.
TEST(CloseOnExec, AnInheritedSocketIsSeen) {
  const int inheritable = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(inheritable, 0);
  struct stat status {};
  ASSERT_EQ(::fstat(inheritable, &status), 0);
  auto program = start_program();
  const auto shared = test::sockets_shared_with(program->pid());
  ::close(inheritable);
  EXPECT_EQ(shared, std::set<std::string>{"socket:[" + std::to_string(status.st_ino) + "]"});
}

}  // namespace
}  // namespace pellamor
