// What the stand-in executables share: usage errors and the stop signals.
// Called from main() only.
#pragma once

#include <signal.h>

#include <cstdio>

namespace qv {
namespace standins {

// Prints "<tool>: <what> '<arg>' (see --help)" and gives the usage exit code 2.
inline int UsageError(const char* tool, const char* what, const char* arg = "") {
  if (*arg) {
    std::fprintf(stderr, "%s: %s '%s' (see --help)\n", tool, what, arg);
  } else {
    std::fprintf(stderr, "%s: %s (see --help)\n", tool, what);
  }
  return 2;
}

// Blocks SIGINT and SIGTERM (call before any thread starts) and returns the
// set, for sigwait.
inline sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

}  // namespace standins
}  // namespace qv
