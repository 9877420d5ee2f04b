#pragma once
// A name under which a client introduces itself to the engine, held through
// the exclusive lock file "<name>.lck" in a lock folder: the base name first,
// then "<base>-1" up to "<base>-<highestSuffix>", the first that can be locked.
// The lock and its file go when the object does (or on Release).
#include <string>

#include "common/platform/FileLock.h"

namespace PalderSoftware {

class CMonikerLock {
 public:
  // False, holding nothing, when every name is taken, the base is empty or
  // the folder is missing (it is never created here). Keeps a moniker it
  // already holds.
  bool Take(const std::wstring& lockFolder, const std::wstring& baseName, int highestSuffix);
  void Release();
  bool IsHeld() const { return m_lock.IsLocked(); }
  // Empty while none is held.
  const std::wstring& Name() const { return m_name; }

 private:
  CFileLock m_lock;
  std::wstring m_name;
};

}  // namespace PalderSoftware
