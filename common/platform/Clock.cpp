/*
 * Implements IClock on the system's real clocks. Now and NowMs read wall time, LocalTime converts
 * through localtime_r, TickCount reads the monotonic steady_clock, and Wait sleeps with nanosleep.
 * SystemClock hands out one instance for the whole process, built on first call.
 */
#include "common/platform/Clock.h"

#include <cerrno>
#include <chrono>

namespace PalderSoftware {
namespace {

class CSystemClock final : public IClock {
 public:
  std::int64_t Now() override { return static_cast<std::int64_t>(std::time(nullptr)); }

  std::int64_t NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  std::tm LocalTime(std::int64_t seconds) override {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm out{};
    localtime_r(&t, &out);
    return out;
  }

  // steady_clock keeps the count from going backwards when the wall clock is changed.
  std::uint64_t TickCount() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }

  void Wait(DWORD ms) override {
    // For example, 1500 ms becomes 1 s plus 500000000 ns. nanosleep writes the time left back into
    // left, so a sleep interrupted by a signal resumes for the remainder only.
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
};

}  // namespace

IClock& SystemClock() {
  // A function-local static is initialised once, even when the first calls happen concurrently.
  static CSystemClock clock;
  return clock;
}

}  // namespace PalderSoftware
