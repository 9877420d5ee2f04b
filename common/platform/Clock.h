#pragma once
// The clock and the wait that logic under test must not read directly: the
// time since 1970 (UTC) in seconds or milliseconds, its local broken-down
// form, a monotonic millisecond count and a wait. SystemClock() is the real
// one.
#include <cstdint>
#include <ctime>

#include "common/base/Win32Types.h"

namespace PalderSoftware {

class IClock {
 public:
  virtual ~IClock() = default;
  // Seconds since 1970-01-01 00:00:00 UTC.
  virtual std::int64_t Now() = 0;
  // The same moment in milliseconds, for time stamps finer than a second.
  virtual std::int64_t NowMs() = 0;
  // The given time broken down in the local time zone.
  virtual std::tm LocalTime(std::int64_t seconds) = 0;
  // Milliseconds from a fixed moment; never goes backwards (a tick count).
  virtual std::uint64_t TickCount() = 0;
  // Blocks the calling thread for the given milliseconds.
  virtual void Wait(DWORD ms) = 0;
};

// The process-wide real clock.
IClock& SystemClock();

}  // namespace PalderSoftware
