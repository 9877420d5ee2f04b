#pragma once
// The scanner objects of the process that have called Initialise, and the
// unload of every one of them when one object finds that the published
// engine or the live-protection identity changed: each object's engine is
// terminated and its library reference dropped, so that the library can go
// and the new one be loaded. Objects are entered only by non-waiting tries
// on their instance locks; an object that is itself about to reload joins
// the unload and unloads itself.
#include <atomic>
#include <mutex>
#include <random>
#include <vector>

namespace PalderSoftware {

class IReloadableScanner {
 public:
  // A non-waiting try on the object's instance lock, and its release.
  virtual bool TryEnter() = 0;
  virtual void Leave() = 0;
  // Terminates the object's engine; called with its instance lock held.
  virtual void UnloadForReload() = 0;

 protected:
  ~IReloadableScanner() = default;
};

class CScannerRegistry {
 public:
  static CScannerRegistry& Process();

  // Each object is listed at most once.
  void Add(IReloadableScanner* scanner);
  void Remove(IReloadableScanner* scanner);
  // Unloads every listed object's engine; the caller (whose instance lock is
  // held) is unloaded first, listed or not. Returns once every object taking
  // part has finished.
  void UnloadAll(IReloadableScanner& caller);
  // Takes part in an unload that another object started, if one runs.
  void JoinUnloadAll(IReloadableScanner& caller);

 private:
  void ProcessPending(IReloadableScanner& caller);
  void WaitUntilIdle(IReloadableScanner& caller);

  std::mutex m_lock;
  std::vector<IReloadableScanner*> m_scanners;
  std::vector<IReloadableScanner*> m_pending;
  std::atomic<int> m_busy{0};
  std::minstd_rand m_random{std::random_device{}()};
};

}  // namespace PalderSoftware
