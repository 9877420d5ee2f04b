#pragma once
// The base of the lockable synchronisation objects: Lock(timeout ms) waits
// until the object is acquired (true) or the time-out passes (false), Unlock
// gives it back. CSyncLock holds one for a scope with an infinite wait.
#include "common/base/ClassNoCopy.h"
#include "common/platform/WaitConstants.h"

namespace PalderSoftware {

class CSyncObject : private CClassNoCopy {
 public:
  virtual ~CSyncObject() = default;
  virtual bool Lock(DWORD timeoutMs = INFINITE) = 0;
  virtual bool Unlock() = 0;
};

class CSyncLock : private CClassNoCopy {
 public:
  explicit CSyncLock(CSyncObject& object) : m_object(object) { m_object.Lock(INFINITE); }
  ~CSyncLock() { m_object.Unlock(); }

 private:
  CSyncObject& m_object;
};

}  // namespace PalderSoftware
