#pragma once
// A clock that tests move by hand: Wait advances it instead of sleeping, and
// records every wait (an optional hook runs after each, given the count so
// far). Local time is UTC, so results do not depend on the machine's zone.
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "common/platform/Clock.h"

namespace VexgardTest {

class FakeClock : public PalderSoftware::IClock {
 public:
  explicit FakeClock(std::int64_t nowMs = 1765540800000) : m_ms(nowMs) {}  // 2025-12-12 12:00 UTC
  std::int64_t Now() override { return m_ms / 1000; }
  std::int64_t NowMs() override { return m_ms; }
  std::tm LocalTime(std::int64_t seconds) override {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm out{};
    gmtime_r(&t, &out);
    return out;
  }
  std::uint64_t TickCount() override { return static_cast<std::uint64_t>(m_ms.load()); }
  void Wait(DWORD ms) override {
    m_ms += ms;
    std::function<void(size_t)> hook;
    size_t count;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_waits.push_back(ms);
      count = m_waits.size();
      hook = m_onWait;
    }
    if (hook) hook(count);
  }

  void SetMs(std::int64_t ms) { m_ms = ms; }
  void AdvanceSeconds(std::int64_t seconds) { m_ms += seconds * 1000; }
  std::vector<DWORD> Waits() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_waits;
  }
  void OnWait(std::function<void(size_t)> hook) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_onWait = std::move(hook);
  }

 private:
  std::atomic<std::int64_t> m_ms;
  mutable std::mutex m_lock;
  std::vector<DWORD> m_waits;
  std::function<void(size_t)> m_onWait;
};

}  // namespace VexgardTest
