// The COM layer: this platform has no COM, so the layer keeps only what the
// program relies on — a per-thread initialisation count with CoInitialize /
// CoUninitialize semantics — and lets tests make initialisation fail.
#pragma once

#include <functional>

namespace pellamor::com {

using HRESULT = long;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;  // already initialised on this thread: counted again
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005L) | ~0x7fffffffL;
inline constexpr int COINIT_MULTITHREADED = 0;
inline constexpr int COINIT_APARTMENTTHREADED = 2;

inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }

// Initialises the calling thread (single-threaded apartment).
HRESULT CoInitialize();
HRESULT CoInitializeEx(int model);
// Undoes one initialisation of the calling thread; does nothing at count 0.
void CoUninitialize();
// The calling thread's current initialisation count.
int init_count();

// Test seam: when set, called before every initialisation; returning a
// failure code makes that call fail without counting. Process-wide.
void set_fault(std::function<HRESULT()> fault);

}  // namespace pellamor::com
