#include "platform/pulse_session.h"

#include "platform/audio.h"

namespace pellamor::audio {
namespace {

void on_context_state(pa_context*, void* session) { PulseSession::notify_cb(session); }

}  // namespace

PulseSession::PulseSession() {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) throw Error("sound server: cannot create a main loop");
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Pellamor");
  if (context_ == nullptr) {
    close();
    throw Error("sound server: cannot create a context");
  }
  pa_context_set_state_callback(context_, on_context_state, this);
  // As root libpulse never starts a server itself; asking for that everywhere
  // keeps a missing server a fast failure.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    std::string why = pa_strerror(pa_context_errno(context_));
    close();
    throw Error("sound server unreachable: " + why);
  }
  if (pa_threaded_mainloop_start(loop_) < 0) {
    close();
    throw Error("sound server: cannot start the main loop thread");
  }
  const bool settled = wait_until(
      [this] {
        const pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      Clock::now() + kServerTimeout);
  std::string why;
  {
    LoopLock lock(loop_);
    if (pa_context_get_state(context_) == PA_CONTEXT_READY) return;
    why = settled ? last_error() : std::string("no answer in time");
  }
  close();
  throw Error("sound server unreachable: " + why);
}

PulseSession::~PulseSession() { close(); }

void PulseSession::close() {
  if (loop_ != nullptr) {
    if (context_ != nullptr) {
      LoopLock lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
    }
    pa_threaded_mainloop_stop(loop_);
  }
  if (context_ != nullptr) pa_context_unref(context_);
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  context_ = nullptr;
  loop_ = nullptr;
}

void PulseSession::notify() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

std::uint64_t PulseSession::generation() {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

bool PulseSession::wait_for_change(std::uint64_t seen, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return generation_ != seen; });
}

bool PulseSession::connected() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

std::string PulseSession::last_error() const { return pa_strerror(pa_context_errno(context_)); }

}  // namespace pellamor::audio
