/*
 * Keeps one engine library loaded per process and counts the scanner objects referencing it, all
 * under one mutex. Handles come from an ever-increasing counter, so a handle held before an unload
 * never matches again.
 */
#include "scanner/EngineLibrary.h"

namespace PalderSoftware {

CEngineLibrary& CEngineLibrary::Process() {
  static CEngineLibrary library;
  return library;
}

CEngineLibrary::Acquired CEngineLibrary::Acquire(const std::wstring& libraryPath, EngineModule& held) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_handle != 0) {
    // Paths name files exactly: two names that differ in letter case are two libraries.
    if (m_path != libraryPath) return kReloadNeeded;
    if (held == 0) {
      held = m_handle;
      ++m_references;
      return kReferenced;
    }
    return held == m_handle ? kAlreadyHeld : kReloadNeeded;
  }
  // Nothing is loaded but the object holds a handle, so that handle is stale.
  if (held != 0) return kReloadNeeded;
  if (!m_library.Load(libraryPath)) {
    m_loadError = m_library.LastError();
    return kReferenced;
  }
  m_path = libraryPath;
  m_handle = ++m_lastHandle;
  m_references = 1;
  held = m_handle;
  return kReferenced;
}

void CEngineLibrary::Release(EngineModule& held) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (held == 0) return;
  // A stale handle only clears the field; it never lowers the current library's count.
  if (held == m_handle && m_references > 0 && --m_references == 0) {
    m_library.Unload();
    m_handle = 0;
    m_path.clear();
  }
  held = 0;
}

DllGetClassObjectFn CEngineLibrary::ClassObject(EngineModule held) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (held == 0 || held != m_handle) return nullptr;
  return m_library.Find<DllGetClassObjectFn>("DllGetClassObject");
}

std::string CEngineLibrary::LoadError() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_loadError;
}

}  // namespace PalderSoftware
