#include "platform/com.h"

#include <atomic>
#include <memory>

#include "common/shared_handle.h"

namespace pellamor::com {
namespace {

// This thread's initialisation count; only the owning thread touches it.
thread_local int t_init_count = 0;

// The test fault, read by every initialising thread, set by tests.
SharedHandle<const std::function<HRESULT()>> g_fault;

}  // namespace

HRESULT CoInitializeEx(int /*model*/) {
  // The apartment model is not tracked: the program never mixes models on one
  // thread, so a later call in another model is counted like any other.
  if (auto fault = g_fault.load(); fault && *fault) {
    const HRESULT hr = (*fault)();
    if (!SUCCEEDED(hr)) return hr;
  }
  ++t_init_count;
  return t_init_count == 1 ? S_OK : S_FALSE;
}

HRESULT CoInitialize() { return CoInitializeEx(COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  if (t_init_count > 0) --t_init_count;
}

int init_count() { return t_init_count; }

void set_fault(std::function<HRESULT()> fault) {
  if (fault) {
    g_fault.store(std::make_shared<const std::function<HRESULT()>>(std::move(fault)));
  } else {
    g_fault.store(nullptr);
  }
}

}  // namespace pellamor::com
