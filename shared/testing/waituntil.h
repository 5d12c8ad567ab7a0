// The one bounded wait of the tests: polls a condition on the real clock
// until it holds or the bound passes.
//
// What a test waits for travels between threads or processes, so the bound
// is generous (a loaded machine can take seconds); a passing test never
// waits for it. The wait is on the real clock on purpose: the code under
// test may run on a fake one that only the test moves.
//
// Header only and free of the test framework.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qv {
namespace testing {

// The bound of a wait that names none.
constexpr int kDefaultWaitMs = 30000;
// How long the wait sleeps between two looks at the condition.
constexpr int kWaitPollMs = 2;

// Calls `done` until it returns true, at most `timeoutMs` of real time;
// between two calls it runs `step` (when given: e.g. one device update that
// makes progress on the test thread) and sleeps kWaitPollMs. `done` is
// called once more after the bound passed, so a condition that came true
// during the last step counts. True when `done` held.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = kDefaultWaitMs,
                      const std::function<void()>& step = {}) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (step) step();
    std::this_thread::sleep_for(std::chrono::milliseconds(kWaitPollMs));
  }
  return true;
}

}  // namespace testing
}  // namespace qv
