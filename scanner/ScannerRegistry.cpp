#include "scanner/ScannerRegistry.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace PalderSoftware {

namespace {

constexpr auto kBusyObjectPause = std::chrono::milliseconds(100);
constexpr auto kFinishPoll = std::chrono::milliseconds(150);

bool Erase(std::vector<IReloadableScanner*>& list, IReloadableScanner* scanner) {
  auto it = std::find(list.begin(), list.end(), scanner);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

}  // namespace

CScannerRegistry& CScannerRegistry::Process() {
  static CScannerRegistry registry;
  return registry;
}

void CScannerRegistry::Add(IReloadableScanner* scanner) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (std::find(m_scanners.begin(), m_scanners.end(), scanner) == m_scanners.end()) m_scanners.push_back(scanner);
}

void CScannerRegistry::Remove(IReloadableScanner* scanner) {
  std::lock_guard<std::mutex> guard(m_lock);
  Erase(m_scanners, scanner);
  Erase(m_pending, scanner);
}

void CScannerRegistry::UnloadAll(IReloadableScanner& caller) {
  ++m_busy;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_pending.empty()) m_pending = m_scanners;
  }
  ProcessPending(caller);
  --m_busy;
  WaitUntilIdle(caller);
}

void CScannerRegistry::JoinUnloadAll(IReloadableScanner& caller) {
  if (m_busy.load() == 0) return;
  ++m_busy;
  ProcessPending(caller);
  --m_busy;
  WaitUntilIdle(caller);
}

void CScannerRegistry::ProcessPending(IReloadableScanner& caller) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    Erase(m_pending, &caller);
  }
  caller.UnloadForReload();
  std::unique_lock<std::mutex> guard(m_lock);
  while (!m_pending.empty()) {
    IReloadableScanner* chosen = m_pending[m_random() % m_pending.size()];
    // The try happens under the registry lock: an object leaves the lists
    // only with its own instance lock held, so one entered here stays alive
    // until it is left.
    if (chosen->TryEnter()) {
      bool removed = Erase(m_pending, chosen);
      guard.unlock();
      if (removed) chosen->UnloadForReload();
      chosen->Leave();
    } else {
      guard.unlock();
      std::this_thread::sleep_for(kBusyObjectPause);
    }
    guard.lock();
  }
}

void CScannerRegistry::WaitUntilIdle(IReloadableScanner& caller) {
  while (m_busy.load() != 0) {
    // An unload that starts while this object waits lists it again; the
    // object holds its own lock, so it unloads itself rather than be waited for.
    bool listed;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      listed = Erase(m_pending, &caller);
    }
    if (listed) caller.UnloadForReload();
    std::this_thread::sleep_for(kFinishPoll);
  }
}

}  // namespace PalderSoftware
