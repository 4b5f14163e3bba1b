// Pellamor: the process entry.
#include <cstdio>
#include <unistd.h>

#include "app/pellamor_v2.h"

int main() {
  const int code = pellamor::PellamorV2();
  std::fflush(nullptr);
  // Background threads (capture, start-up, senders, receivers) never hold the
  // process open and must not run into static destructors: leave at once.
  _exit(code);
}
