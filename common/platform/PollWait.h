#pragma once
// Waiting on descriptors against a deadline given in milliseconds (INFINITE
// never passes), on the monotonic clock, restarting after signals with the
// time that is left.
#include <poll.h>

#include <chrono>

#include "common/platform/WaitConstants.h"

namespace PalderSoftware {

class CWaitDeadline {
 public:
  explicit CWaitDeadline(DWORD timeoutMs);
  bool IsInfinite() const { return m_infinite; }
  bool HasPassed() const;
  // Milliseconds left, rounded up; INFINITE for an infinite deadline.
  DWORD RemainingMs() const;

 private:
  bool m_infinite;
  std::chrono::steady_clock::time_point m_end;
};

// poll() until a descriptor is ready or the deadline passes: > 0 ready,
// 0 timed out, -1 failed with errno set (never EINTR).
int PollUntil(pollfd* fds, nfds_t count, const CWaitDeadline& deadline);

}  // namespace PalderSoftware
