/*
 * Takes a moniker by locking the first free lock file; the name is kept only while that lock is
 * held.
 */
#include "common/engine/MonikerLock.h"

#include "common/files/PathNames.h"

namespace PalderSoftware {

bool CMonikerLock::Take(const std::wstring& lockFolder, const std::wstring& baseName, int highestSuffix) {
  // A held moniker is kept whatever folder or base is passed now.
  if (IsHeld() && !m_name.empty()) return true;
  Release();
  if (baseName.empty()) return false;
  // Only the holder ever opens its lock file.
  m_lock.SetCreateMode(0600);
  for (int n = 0; n <= highestSuffix; ++n) {
    // Base "scan" with highestSuffix 2 tries scan.lck, scan-1.lck and scan-2.lck in turn.
    std::wstring name = n == 0 ? baseName : baseName + L"-" + std::to_wstring(n);
    if (m_lock.TryLock(CombinePath(lockFolder, name + L".lck"), FileLockMode::Exclusive, true)) {
      m_name = name;
      return true;
    }
  }
  return false;
}

void CMonikerLock::Release() {
  m_lock.Release();
  m_name.clear();
}

}  // namespace PalderSoftware
