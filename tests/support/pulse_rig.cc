/*
 * Runs a private PulseAudio server and the command-line tools that control it and feed it sound.
 * Short commands go through run_command, which blocks and collects output; long-running players
 * are ChildProcess objects that the caller feeds, waits for or destroys. PulseRig starts the
 * server through a script, then points PULSE_SERVER at it, and its destructor stops the server
 * before restoring the variable and deleting the directory. The device helpers all end in pactl,
 * with the server's address put in front by with_server.
 */
#include "support/pulse_rig.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Passed to both spawn calls, so children inherit this process's environment, including a
// PULSE_SERVER set by a rig.
extern char** environ;

namespace pellamor::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kChildStopTimeout = 5s;
constexpr auto kServerStopTimeout = 5s;

// The pointers lead into argv's own strings, so argv must outlive the result unchanged. The
// closing null marks the end of the list for exec.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& arg : argv) out += (out.empty() ? "" : " ") + arg;
  return out;
}

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // An orphan that nobody reaps stays a zombie: it is gone all the same.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // The line starts like "4321 (name) Z". If the file cannot be read, state stays empty and the
  // process counts as running until a later poll.
  std::string pid_field, name, state;
  stat >> pid_field >> name >> state;
  return state == "Z";
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool feed_stdin) {
  ::signal(SIGPIPE, SIG_IGN);  // a write to a child that has ended must not end the test
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (feed_stdin) {
    // Both ends close on exec, while the copy that dup2 puts on descriptor 0 stays open. Otherwise
    // the child would hold the write end of its own input and never see end of file.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args = c_argv(argv);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // This process keeps just the write end. With its read end closed, a write after the child has
  // ended fails with EPIPE.
  if (feed_stdin) {
    ::close(pipe_fds[0]);
    stdin_fd_ = pipe_fds[1];
  }
  // posix_spawnp returns the error number itself. The destructor does not run after a throwing
  // constructor, so the pipe is closed here.
  if (rc != 0) {
    close_stdin();
    throw std::runtime_error("cannot start " + joined(argv) + ": " + std::strerror(rc));
  }
}

ChildProcess::~ChildProcess() {
  // End of file lets a child that reads its input finish by itself. One still running gets
  // SIGTERM, then SIGKILL after kChildStopTimeout; the last waitpid needs no time limit because
  // SIGKILL cannot be ignored.
  close_stdin();
  if (wait(0ms) == -1 && !reaped_) {
    ::kill(pid_, SIGTERM);
    if (wait(std::chrono::duration_cast<std::chrono::milliseconds>(kChildStopTimeout)) == -1 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
}

bool ChildProcess::write(const void* data, std::size_t bytes) {
  const char* p = static_cast<const char*>(data);
  while (bytes > 0 && stdin_fd_ >= 0) {
    // A pipe may take only part of the data, so the loop goes on from where the write stopped. It
    // blocks while the pipe is full.
    const ssize_t n = ::write(stdin_fd_, p, bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    bytes -= static_cast<std::size_t>(n);
  }
  return bytes == 0;
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  // A pid can be reaped only once and may then be reused, so the result is kept and later calls
  // never touch the pid again.
  if (reaped_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // An exit with 3 gives 3; an end by SIGTERM (15) gives 128 + 15 = 143, as in a shell.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    // There is no such child to wait for. Marking it reaped keeps the destructor from signalling a
    // pid that is not ours.
    if (r < 0) {
      reaped_ = true;
      return status_ = 255;
    }
    // Checked after the poll, so a timeout of 0 still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

std::string run_command(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Standard error shares the pipe, so the returned text and the failure message hold both
  // streams.
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args = c_argv(argv);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + joined(argv) + ": " + std::strerror(rc));
  }
  std::string output;
  char buf[4096];
  // Reads until every copy of the write end is closed, which is why this process closed its own
  // first. Draining before waitpid matters: a child with more output than the pipe holds would
  // otherwise block forever.
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(joined(argv) + " failed: " + output);
  }
  return output;
}

PulseRig::PulseRig() {
  char tmpl[] = "/tmp/pellamor-pulse.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  server_ = "unix:" + dir_ + "/native";
  script_ = std::string(PELLAMOR_SOURCE_DIR) + "/scripts/pulse-server";
  try {
    run_command({script_, "start", dir_});
  } catch (...) {
    std::filesystem::remove_all(dir_);
    throw;
  }
  running_ = true;
  // Copied into a string, because the setenv below may invalidate what getenv returned.
  if (const char* previous = std::getenv("PULSE_SERVER")) {
    had_previous_ = true;
    previous_server_ = previous;
  }
  ::setenv("PULSE_SERVER", server_.c_str(), 1);
}

PulseRig::~PulseRig() {
  stop_server();
  if (had_previous_) {
    ::setenv("PULSE_SERVER", previous_server_.c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
  std::error_code ignored;  // a leftover temp dir is harmless
  std::filesystem::remove_all(dir_, ignored);
}

void PulseRig::stop_server() {
  if (!running_) return;
  // Cleared first, so the destructor does nothing more after an explicit stop.
  running_ = false;
  pid_t pid = -1;
  // Read before the stop command, which may remove the file. If no pid can be read, the wait below
  // is skipped.
  std::ifstream(dir_ + "/pid") >> pid;
  try {
    run_command({script_, "stop", dir_});
  } catch (...) {
    // The server may already be gone; the wait below settles it.
  }
  if (pid <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + kServerStopTimeout;
  while (!process_gone(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
}

std::vector<std::string> PulseRig::with_server(std::vector<std::string> argv) const {
  // env sets the variable for this one command, so it reaches this rig's server whatever
  // PULSE_SERVER is in this process by then.
  argv.insert(argv.begin(), {"env", "PULSE_SERVER=" + server_});
  return argv;
}

std::string PulseRig::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(with_server(argv));
}

int PulseRig::load_module(const std::string& module, const std::string& args) const {
  // pactl prints the new module's index; stoi ignores the newline after it and throws if the
  // output does not start with a number.
  return std::stoi(pactl({"load-module", module, args}));
}

void PulseRig::unload_module(int index) const { pactl({"unload-module", std::to_string(index)}); }

int PulseRig::add_output_device(const std::string& sink_name, const std::string& description) const {
  // The nested quotes keep a description with spaces in one piece: Desk Lamp becomes
  // sink_properties='device.description="Desk Lamp"'.
  return load_module("module-null-sink",
                     "sink_name=" + sink_name + " sink_properties='device.description=\"" + description + "\"'");
}

int PulseRig::add_capture_device(const std::string& source_name, const std::string& description,
                                 const std::string& master) const {
  return load_module("module-remap-source", "master=" + master + " source_name=" + source_name +
                                                " source_properties='device.description=\"" + description + "\"'");
}

void PulseRig::remove_device(const std::string& device_name) const {
  // Lines of `pactl list short modules`: index, module name, arguments.
  std::istringstream modules(pactl({"list", "short", "modules"}));
  std::string line;
  while (std::getline(modules, line)) {
    std::istringstream fields(line);
    std::string index, module, arg;
    std::getline(fields, index, '\t');
    std::getline(fields, module, '\t');
    // Whole words are compared, so removing "mic" does not match source_name=mic2.
    while (fields >> arg) {
      if (arg == "sink_name=" + device_name || arg == "source_name=" + device_name) {
        unload_module(std::stoi(index));
        return;
      }
    }
  }
  throw std::runtime_error("no module made the device " + device_name);
}

void PulseRig::set_default_source(const std::string& source_name) const {
  pactl({"set-default-source", source_name});
}

std::string PulseRig::default_source() const {
  std::string name = pactl({"get-default-source"});
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
  return name;
}

std::unique_ptr<ChildProcess> PulseRig::start_wav(const std::string& sink, const std::string& wav_path) const {
  return std::make_unique<ChildProcess>(with_server({"paplay", "-d", sink, wav_path}));
}

void PulseRig::play_samples(const std::string& sink, const std::vector<float>& samples, int rate,
                            int channels) const {
  const std::string path = dir_ + "/samples-" + std::to_string(::getpid()) + ".raw";
  {
    // The inner block closes the file, and so flushes it, before pacat opens it.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
  }
  run_command(with_server({"pacat", "--playback", "-d", sink, "--raw", "--format=float32le",
                           "--rate=" + std::to_string(rate), "--channels=" + std::to_string(channels), path}));
  std::filesystem::remove(path);
}

// With no file argument pacat reads its standard input, the pipe that write() fills. rate and
// channels must describe the samples written later, since raw data carries no header.
SamplePlayer::SamplePlayer(const PulseRig& rig, const std::string& sink, int rate, int channels)
    : child_(rig.with_server({"pacat", "--playback", "-d", sink, "--raw", "--format=float32le",
                              "--rate=" + std::to_string(rate), "--channels=" + std::to_string(channels),
                              "--latency-msec=10"}),
             /*feed_stdin=*/true) {}

void SamplePlayer::write(const std::vector<float>& samples) {
  if (!child_.write(samples.data(), samples.size() * sizeof(float))) {
    throw std::runtime_error("the playback stream has ended");
  }
}

void make_speech_wav(const std::string& text, const std::string& path) {
  const std::string raw = path + ".espeak.wav";
  // espeak-ng chooses its own sample rate, so its output goes to a temporary file that sox
  // converts.
  run_command({"espeak-ng", "-w", raw, text});
  run_command({"sox", raw, "-r", "16000", "-c", "1", path});
  std::filesystem::remove(raw);
}

double rms(const std::vector<float>& samples) {
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  // Summed in double so long buffers keep their precision. For 0.5 and -0.5 the sum is 0.5, the
  // mean 0.25 and the result 0.5.
  for (float s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace pellamor::test
