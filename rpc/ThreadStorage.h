#pragma once
// Per-thread variables: a map from thread identifier to that thread's
// variables, created on first lookup and all deleted with the storage.
#include <map>
#include <memory>
#include <thread>

#include "common/platform/CriticalSection.h"
#include "common/platform/SyncObject.h"

namespace PalderSoftware {

template <class T>
class CThreadStorage {
 public:
  // The calling thread's variables; the reference stays valid for the
  // storage's life.
  T& Get() {
    CSyncLock guard(m_lock);
    auto& slot = m_values[std::this_thread::get_id()];
    if (!slot) slot = std::make_unique<T>();
    return *slot;
  }

 private:
  CCriticalSection m_lock;
  std::map<std::thread::id, std::unique_ptr<T>> m_values;
};

}  // namespace PalderSoftware
