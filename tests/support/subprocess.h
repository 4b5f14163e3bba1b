// Runs a program as a child process with its output captured, for tests of
// whole processes. Every wait is bounded.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace pellamor::test {

struct ProcessResult {
  int exit_code = -1;      // -1 when killed by a signal or timed out
  int signal = 0;          // the signal that ended it, if any
  bool timed_out = false;  // killed by the bound
  std::string out, err;
  std::chrono::milliseconds elapsed{0};
};

class Process {
 public:
  // Starts argv[0] with the current environment changed by env ("NAME=value"
  // sets, "NAME" alone unsets).
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Waits until stdout holds `text` (bounded); true when it does.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the end (bounded; killed with SIGKILL after the bound).
  ProcessResult wait(std::chrono::milliseconds timeout);
  const std::string& out_so_far();

 private:
  void pump(int timeout_ms);
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  std::chrono::steady_clock::time_point started_;
  std::optional<ProcessResult> result_;
};

ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace pellamor::test
