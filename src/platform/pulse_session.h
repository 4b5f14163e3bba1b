// One connection to the sound server: a PulseAudio threaded main loop with one
// context, connected on construction (or Error). Callbacks run on the loop's
// own thread with the loop lock held; they call notify() to wake waiters.
// Safe to use from several threads: the loop lock guards every libpulse call,
// and waits never hold it. Not copyable: it owns a thread.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace pellamor::audio {

using Clock = std::chrono::steady_clock;

// Longest wait for the server to accept a connection or answer a request.
inline constexpr std::chrono::seconds kServerTimeout{3};

// Holds the loop lock for its scope (libpulse objects may be touched then).
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

class PulseSession {
 public:
  // Connects to the server named by the environment (never autospawns one).
  // Throws Error when the server refuses, is absent or does not answer in time.
  PulseSession();
  ~PulseSession();
  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // Loop thread: wakes every waiter. Callers pass `this` as callback data.
  void notify();
  static void notify_cb(void* session) { static_cast<PulseSession*>(session)->notify(); }

  // A snapshot to pass to wait_for_change(): take it before looking at the
  // state that the wait is about, so no wake-up is lost.
  std::uint64_t generation();
  // Waits (without the loop lock) until notify() ran after `seen` was taken
  // or the deadline passed. Returns false on time-out.
  bool wait_for_change(std::uint64_t seen, Clock::time_point deadline);

  // Waits until `ready()`, evaluated with the loop lock held, is true or the
  // deadline passes; returns its last value.
  template <typename Pred>
  bool wait_until(Pred ready, Clock::time_point deadline) {
    for (;;) {
      const std::uint64_t seen = generation();
      {
        LoopLock lock(loop_);
        if (ready()) return true;
      }
      if (!wait_for_change(seen, deadline)) {
        LoopLock lock(loop_);
        return ready();
      }
    }
  }

  // Loop lock held: whether the connection is still up, and the last error.
  bool connected() const;
  std::string last_error() const;

 private:
  void close();

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;  // guarded by mutex_
};

}  // namespace pellamor::audio
