/*
 * Checks SystemClock against the C library and the steady clock: Now and NowMs must agree to
 * within a second, LocalTime must match localtime_r, and a 30 ms Wait must advance both the steady
 * clock and TickCount by at least 30.
 */
#include "common/platform/Clock.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

using namespace PalderSoftware;

namespace {

TEST(SystemClock, ReadsTheRealClock) {
  IClock& clock = SystemClock();
  std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  std::int64_t now = clock.Now();
  std::int64_t nowMs = clock.NowMs();
  EXPECT_LE(before, now);
  // nowMs / 1000 truncates, so two reads that fall either side of a second boundary can differ by
  // one.
  EXPECT_LE(std::llabs(nowMs / 1000 - now), 1);

  std::time_t t = static_cast<std::time_t>(now);
  std::tm expected{};
  localtime_r(&t, &expected);
  std::tm local = clock.LocalTime(now);
  EXPECT_EQ(std::mktime(&local), std::mktime(&expected));

  std::uint64_t ticks = clock.TickCount();
  auto start = std::chrono::steady_clock::now();
  clock.Wait(30);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_GE(clock.TickCount() - ticks, 30u);
}

}  // namespace
