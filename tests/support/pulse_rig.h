// A private PulseAudio server for one test (or benchmark), started in a temp
// dir through the project's scripts/pulse-server, with helpers to add and
// remove devices at run time and to play sound into a sink. The rig points
// this process at its server (PULSE_SERVER) and stops the server when
// destroyed. Use from one thread; each test that changes devices makes its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace pellamor::test {

// A child process the test started; killed (by its own pid) and reaped when
// destroyed if it is still running.
class ChildProcess {
 public:
  // Starts argv[0] (searched in PATH) with stdout and stderr discarded;
  // with `feed_stdin`, its standard input is a pipe written by write().
  explicit ChildProcess(const std::vector<std::string>& argv, bool feed_stdin = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes all bytes to the child's standard input; false when it is gone.
  bool write(const void* data, std::size_t bytes);
  // Closes the child's standard input (it sees end of file).
  void close_stdin();
  // Waits at most `timeout` for the child to end: its exit status, or -1.
  int wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Runs a command to its end and returns its standard output. Throws
// std::runtime_error (with its output) when it exits with a failure.
std::string run_command(const std::vector<std::string>& argv);

class PulseRig {
 public:
  // Starts the server with its default devices: sink test_speakers ("Test
  // Speakers", the default output), sink mic_feed ("Mic Feed", 16 kHz mono)
  // and source test_mic ("Test Microphone", fed by mic_feed, the default
  // capture device). Throws std::runtime_error when it does not come up.
  PulseRig();
  ~PulseRig();
  PulseRig(const PulseRig&) = delete;
  PulseRig& operator=(const PulseRig&) = delete;

  // The PULSE_SERVER value of this server ("unix:<dir>/native").
  const std::string& server() const { return server_; }
  const std::string& dir() const { return dir_; }

  // Runs pactl against this server; returns its output or throws.
  std::string pactl(const std::vector<std::string>& args) const;
  // Loads a module with `args` as written in a server config; returns its index.
  int load_module(const std::string& module, const std::string& args) const;
  void unload_module(int index) const;
  // A new output device (null sink) bearing `description`; returns the module index.
  int add_output_device(const std::string& sink_name, const std::string& description) const;
  // A new capture device re-publishing `master` (a source) as `source_name`.
  int add_capture_device(const std::string& source_name, const std::string& description,
                         const std::string& master) const;

  // Unloads the module that made the sink or source `device_name` (so whatever
  // was built on that device goes with it). Throws when no module made it.
  void remove_device(const std::string& device_name) const;
  // Makes `source_name` (a capture device or a sink's monitor) the default
  // capture device, as a user would in the desktop's sound settings.
  void set_default_source(const std::string& source_name) const;
  // The name of the server's default source now.
  std::string default_source() const;

  // Plays a WAV file into a sink and returns at once; the child ends when done.
  std::unique_ptr<ChildProcess> start_wav(const std::string& sink, const std::string& wav_path) const;
  // Plays raw float samples into a sink; returns when they have been played.
  void play_samples(const std::string& sink, const std::vector<float>& samples, int rate, int channels) const;

  // Stops the server now (the test's own devices all vanish with it).
  void stop_server();

  // argv prefix that runs a command against this server.
  std::vector<std::string> with_server(std::vector<std::string> argv) const;

 private:
  std::string dir_;
  std::string server_;
  std::string script_;
  bool running_ = false;
  bool had_previous_ = false;
  std::string previous_server_;
};

// A low-latency playback stream into a sink (pacat reading a pipe): samples
// written are played at once; nothing written means the sink stays silent.
class SamplePlayer {
 public:
  SamplePlayer(const PulseRig& rig, const std::string& sink, int rate, int channels);
  void write(const std::vector<float>& samples);

 private:
  ChildProcess child_;
};

// Writes `text` spoken by espeak-ng as a 16 kHz mono WAV to `path` (sox
// resamples). Throws std::runtime_error when a tool fails.
void make_speech_wav(const std::string& text, const std::string& path);

// Root mean square of the samples (0 for none).
double rms(const std::vector<float>& samples);

}  // namespace pellamor::test
