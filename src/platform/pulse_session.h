// One connection to the sound server, driven by the thread that made it: a
// PulseAudio main loop (not a threaded one) with one context, connected on
// construction (or Error). Nothing runs in the background: the server's
// messages are taken in, and libpulse callbacks run, only inside wait_once()
// and wait_until(), on the calling thread. Only the thread that created a
// session may use it (and its context and streams). Not copyable: it owns
// the loop and the socket.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <string>

namespace pellamor::audio {

using Clock = std::chrono::steady_clock;

// Longest wait for the server to accept a connection or answer a request.
inline constexpr std::chrono::seconds kServerTimeout{3};

class PulseSession {
 public:
  // Connects to the server named by the environment (never autospawns one).
  // Throws Error when the server refuses, is absent or does not answer in time.
  PulseSession();
  // Disconnects at once: the server frees every stream of this connection.
  ~PulseSession();
  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;

  pa_context* context() const { return context_; }

  // Waits until the server has sent something or `deadline` has passed,
  // whichever is first, then takes in everything the connection holds and
  // runs the callbacks that are due. A deadline in the past only takes in
  // what is already there. Never busy-waits: a loop that cannot poll sleeps
  // to the deadline instead.
  void wait_once(Clock::time_point deadline);

  // Runs wait_once() until `ready()` is true or the deadline passes; returns
  // its last value.
  template <typename Pred>
  bool wait_until(Pred ready, Clock::time_point deadline) {
    while (!ready()) {
      if (Clock::now() >= deadline) return ready();
      wait_once(deadline);
    }
    return true;
  }

  // Whether the connection is still up, and the last error.
  bool connected() const;
  std::string last_error() const;

 private:
  void close();

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace pellamor::audio
