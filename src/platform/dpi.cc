#include "platform/dpi.h"

#include <dlfcn.h>

namespace pellamor::dpi {
namespace {

AwarenessFn default_lookup() {
  // The shared library that carries the call on the platforms that have it.
  void* lib = dlopen("libshcore.so", RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) return {};
  using Raw = long (*)(int);
  auto* fn = reinterpret_cast<Raw>(dlsym(lib, "SetProcessDpiAwareness"));
  if (fn == nullptr) return {};
  return fn;
}

std::function<AwarenessFn()>& lookup() {
  static std::function<AwarenessFn()> fn = default_lookup;
  return fn;
}

}  // namespace

void set_process_dpi_awareness(int awareness) {
  // Its result is not examined: the process keeps whatever awareness it has.
  try {
    if (AwarenessFn fn = lookup()()) fn(awareness);
  } catch (...) {
  }
}

void set_lookup_for_tests(std::function<AwarenessFn()> lookup_fn) { lookup() = std::move(lookup_fn); }

}  // namespace pellamor::dpi
