/*
 * One mutex guards both the installation folder and the engine records, and each accessor copies
 * its value while holding it. The store lock is a file named "lock" in the installation folder,
 * and the published state is read anew from the product key on every call.
 */
#include "updater/context/EngineStore.h"

#include "common/files/PathNames.h"
#include "common/registry/ProductKey.h"
#include "common/registry/RegistryKey.h"

namespace PalderSoftware {

namespace PK = ProductKey;

void CEngineStore::SetInstallFolder(const std::wstring& folder) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_install = folder;
}

std::wstring CEngineStore::InstallFolder() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_install;
}

// InstallFolder takes the mutex and releases it before the path is built, so the mutex is never
// held twice.
std::wstring CEngineStore::EngineFolder() const { return CombinePath(InstallFolder(), std::wstring(L"Engine")); }

bool CEngineStore::Lock(CFileLock& lock, DWORD timeoutMs, IClock& clock) const {
  return lock.Lock(CombinePath(InstallFolder(), std::wstring(L"lock")), FileLockMode::Exclusive, false, timeoutMs, 10,
                   clock);
}

// Uses no member state, so it takes no mutex; the key is opened for reading only.
PublishedEngine CEngineStore::Published() {
  CRegistryKey key;
  key.Open(HKEY_LOCAL_MACHINE, PK::kPath, KEY_READ);
  PublishedEngine published;
  key.QueryString(PK::kEnginePath, published.enginePath, L"");
  key.QueryString(PK::kEngineHash, published.engineHash, L"");
  key.QueryString(PK::kIdeHash, published.ideHash, L"");
  key.QueryString(PK::kEngineVersion, published.engineVersion, L"");
  key.QueryString(PK::kIdeVersion, published.ideVersion, L"");
  return published;
}

EngineInfo CEngineStore::Engine() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_engine;
}

std::vector<IdeDetails> CEngineStore::Ides() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_ides;
}

// The engine and data-file records are replaced under one hold of the mutex, so a reader never
// sees one updated without the other.
void CEngineStore::SetRecords(const EngineInfo& engine, const std::vector<IdeDetails>& ides) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_engine = engine;
  m_ides = ides;
}

}  // namespace PalderSoftware
