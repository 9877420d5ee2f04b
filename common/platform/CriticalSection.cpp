/*
 * Builds a recursive, time-limited lock from a mutex and a condition variable. The mutex guards
 * the owner id and the depth. A waiting thread sleeps on m_released until the depth returns to 0.
 */
#include "common/platform/CriticalSection.h"

#include <chrono>

namespace PalderSoftware {

bool CCriticalSection::Lock(DWORD timeoutMs) {
  const auto self = std::this_thread::get_id();
  std::unique_lock<std::mutex> guard(m_mutex);
  // A re-entry by the owner only raises the depth and never waits.
  if (m_depth > 0 && m_owner == self) {
    ++m_depth;
    return true;
  }
  auto isFree = [this] { return m_depth == 0; };
  if (timeoutMs == 0) {
    // A try: no wait on any clock at all.
    if (!isFree()) return false;
  } else if (timeoutMs == INFINITE) {
    // The predicate form re-checks after spurious wakeups and after being beaten to the lock by
    // another thread.
    m_released.wait(guard, isFree);
  } else if (!m_released.wait_for(guard, std::chrono::milliseconds(timeoutMs), isFree)) {
    return false;
  }
  m_owner = self;
  m_depth = 1;
  return true;
}

bool CCriticalSection::Unlock() {
  std::unique_lock<std::mutex> guard(m_mutex);
  if (m_depth == 0 || m_owner != std::this_thread::get_id()) return false;
  if (--m_depth == 0) {
    m_owner = std::thread::id();
    // Unlocking before notifying lets the woken thread take the mutex at once; only one waiter is
    // woken because only one can own the lock.
    guard.unlock();
    m_released.notify_one();
  }
  return true;
}

}  // namespace PalderSoftware
