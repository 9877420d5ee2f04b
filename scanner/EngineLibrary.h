#pragma once
// The engine library that every scanner object of the process shares: one
// loaded savi.so (its full path, a handle and a reference count). Each object
// keeps the handle it holds a reference on; handles are never reused, so a
// handle from before a reload is recognised as stale.
#include <cstdint>
#include <mutex>
#include <string>

#include "common/platform/Com.h"
#include "common/platform/DynamicLibrary.h"

namespace PalderSoftware {

using EngineModule = std::uint64_t;  // 0: none

class CEngineLibrary {
 public:
  enum Acquired { kReloadNeeded = 1, kReferenced = 2, kAlreadyHeld = 3 };

  static CEngineLibrary& Process();

  // kReloadNeeded: another library is loaded, or the object holds a stale
  // handle. kReferenced: a reference was taken (loading the library when none
  // was loaded; a library that does not load leaves the field 0 and is tried
  // again next time). kAlreadyHeld: the object holds the current library.
  Acquired Acquire(const std::wstring& libraryPath, EngineModule& held);
  // Drops the object's reference (the field becomes 0); the last one unloads.
  void Release(EngineModule& held);
  // The class-object export of the library behind a handle the caller holds.
  DllGetClassObjectFn ClassObject(EngineModule held);
  // Why the last library that was to be loaded did not load.
  std::string LoadError();

 private:
  std::mutex m_lock;
  std::wstring m_path;
  CDynamicLibrary m_library;
  EngineModule m_handle = 0;
  EngineModule m_lastHandle = 0;
  std::uint32_t m_references = 0;
  std::string m_loadError;
};

}  // namespace PalderSoftware
