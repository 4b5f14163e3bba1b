#include "platform/pulse_session.h"

#include <algorithm>
#include <climits>
#include <thread>

#include "platform/audio.h"

namespace pellamor::audio {

PulseSession::PulseSession() {
  loop_ = pa_mainloop_new();
  if (loop_ == nullptr) throw Error("sound server: cannot create a main loop");
  context_ = pa_context_new(pa_mainloop_get_api(loop_), "Pellamor");
  if (context_ == nullptr) {
    close();
    throw Error("sound server: cannot create a context");
  }
  // As root libpulse never starts a server itself; asking for that everywhere
  // keeps a missing server a fast failure.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    std::string why = pa_strerror(pa_context_errno(context_));
    close();
    throw Error("sound server unreachable: " + why);
  }
  const bool settled = wait_until(
      [this] {
        const pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      Clock::now() + kServerTimeout);
  if (connected()) return;
  const std::string why = settled ? last_error() : std::string("no answer in time");
  close();
  throw Error("sound server unreachable: " + why);
}

PulseSession::~PulseSession() { close(); }

void PulseSession::close() {
  if (context_ != nullptr) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) pa_mainloop_free(loop_);
  context_ = nullptr;
  loop_ = nullptr;
}

void PulseSession::wait_once(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  const int timeout_us = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
  // prepare fails only once the loop was told to quit, and poll only on a
  // failing poll(2) (an interruption counts as a normal wake-up); either way
  // nothing was dispatched, so wait out the time rather than spin.
  if (pa_mainloop_prepare(loop_, timeout_us) < 0 || pa_mainloop_poll(loop_) < 0) {
    std::this_thread::sleep_until(deadline);
    return;
  }
  pa_mainloop_dispatch(loop_);
}

bool PulseSession::connected() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

std::string PulseSession::last_error() const { return pa_strerror(pa_context_errno(context_)); }

}  // namespace pellamor::audio
