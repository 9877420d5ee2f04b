#pragma once
// A recursive lock: the owning thread may
// Lock again and must Unlock as often. Lock(timeout ms) gives up after the
// time-out; Unlock by a thread that does not own it does nothing and fails.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/platform/SyncObject.h"

namespace PalderSoftware {

class CCriticalSection : public CSyncObject {
 public:
  CCriticalSection() = default;
  bool Lock(DWORD timeoutMs = INFINITE) override;
  bool Unlock() override;

 private:
  std::mutex m_mutex;
  std::condition_variable m_released;
  std::thread::id m_owner;
  unsigned m_depth = 0;
};

}  // namespace PalderSoftware
