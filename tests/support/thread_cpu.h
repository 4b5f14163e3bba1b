// The CPU time the calling thread has used. Tests that bound the cost of work
// done on one thread time it with this rather than the wall clock: a machine
// busy with other tests stretches the wall clock, not the work.
#pragma once

#include <ctime>

namespace pellamor::test {

// Milliseconds of CPU time the calling thread has used so far.
inline double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace pellamor::test
