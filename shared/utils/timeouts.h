// Millisecond timeouts as the transport and the named objects take them.
//
// A timeout is a signed 64-bit count of milliseconds: 0 means "only what is
// already there", InfiniteTimeout (the largest value) means "no limit".
// The waits for child processes and named mutexes take a negative timeout
// as "no limit" too (IsUnlimitedTimeout). ToPollTimeout converts one for poll-style calls that
// take an int (-1 for no limit); DeadlineAfterMs (DeadlineAfterSeconds for
// whole seconds) turns one into a steady-clock deadline in nanoseconds
// without overflowing, and MsUntil turns a deadline back into the
// milliseconds left.
#pragma once

#include <climits>
#include <cstdint>

namespace qv {

constexpr int64_t InfiniteTimeout = INT64_MAX;

// InfiniteTimeout or any negative value.
constexpr bool IsUnlimitedTimeout(int64_t timeoutMs) {
  return timeoutMs < 0 || timeoutMs == InfiniteTimeout;
}

// No limit: -1; otherwise min(timeoutMs, INT_MAX).
constexpr int ToPollTimeout(int64_t timeoutMs) {
  return IsUnlimitedTimeout(timeoutMs) ? -1
                                       : (timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs));
}

// nowNs + timeoutMs milliseconds, saturated at INT64_MAX (negative timeouts
// count as 0).
constexpr int64_t DeadlineAfterMs(int64_t nowNs, int64_t timeoutMs) {
  if (timeoutMs <= 0) return nowNs;
  if (timeoutMs >= INT64_MAX / 1000000) return INT64_MAX;
  const int64_t span = timeoutMs * 1000000;
  return nowNs > INT64_MAX - span ? INT64_MAX : nowNs + span;
}

// nowNs + timeoutSeconds seconds, saturated the same way (negative timeouts
// count as 0).
constexpr int64_t DeadlineAfterSeconds(int64_t nowNs, int64_t timeoutSeconds) {
  if (timeoutSeconds <= 0) return nowNs;
  return DeadlineAfterMs(nowNs, timeoutSeconds >= INT64_MAX / 1000 ? InfiniteTimeout : timeoutSeconds * 1000);
}

// The milliseconds from nowNs until deadlineNs, rounded up so that a wait of
// that length never ends before the deadline; 0 once it has passed.
constexpr int64_t MsUntil(int64_t deadlineNs, int64_t nowNs) {
  if (deadlineNs <= nowNs) return 0;
  const int64_t left = deadlineNs - nowNs;
  return left / 1000000 + (left % 1000000 != 0 ? 1 : 0);
}

}  // namespace qv
