#include "platform/audio.h"

#include <atomic>

#include "common/shared_handle.h"

namespace pellamor::audio {
namespace {

// The backend in use; read by every thread that lists or opens devices.
SharedHandle<Backend> g_backend;

}  // namespace

Backend& backend() {
  std::shared_ptr<Backend> current = g_backend.load();
  if (!current) {
    std::shared_ptr<Backend> made = make_pulse_backend();
    // Two threads may race here; the first store wins and the loser's copy is dropped.
    if (g_backend.compare_exchange_strong(current, made)) current = std::move(made);
  }
  // The stored pointer keeps the backend alive: it is replaced only by
  // set_backend(), which callers must not run while the backend is in use.
  return *current;
}

void set_backend(std::shared_ptr<Backend> backend) { g_backend.store(std::move(backend)); }

}  // namespace pellamor::audio
