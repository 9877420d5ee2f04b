/*
 * Deadlines on the steady clock, and a poll loop that restarts after signals with the time that is
 * left.
 */
#include "common/platform/PollWait.h"

#include <cerrno>
#include <climits>

namespace PalderSoftware {

// m_infinite is declared before m_end, so it is set by the time m_end's initializer reads it.
CWaitDeadline::CWaitDeadline(DWORD timeoutMs)
    : m_infinite(timeoutMs == INFINITE),
      m_end(std::chrono::steady_clock::now() + std::chrono::milliseconds(m_infinite ? 0 : timeoutMs)) {}

bool CWaitDeadline::HasPassed() const { return !m_infinite && std::chrono::steady_clock::now() >= m_end; }

DWORD CWaitDeadline::RemainingMs() const {
  if (m_infinite) return INFINITE;
  // Rounded up, so 0.3 ms left gives 1, and poll is not called with 0 while time remains.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(m_end - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  // A finite deadline is capped at INFINITE - 1, so it is never taken for an infinite one.
  return left >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(left);
}

int PollUntil(pollfd* fds, nfds_t count, const CWaitDeadline& deadline) {
  for (;;) {
    int timeout = -1;
    if (!deadline.IsInfinite()) {
      DWORD left = deadline.RemainingMs();
      // poll takes an int, so a longer wait is clamped to INT_MAX.
      timeout = left > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(left);
    }
    int ready = ::poll(fds, count, timeout);
    if (ready > 0) return ready;
    if (ready < 0 && errno != EINTR) return -1;
    // A time-out of a chunk shorter than what is left, or a signal: go on.
    if (ready == 0 && deadline.HasPassed()) return 0;
  }
}

}  // namespace PalderSoftware
