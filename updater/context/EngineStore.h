#pragma once
// The engine store: the folder "Engine" under the installation folder, the
// store lock "lock" that guards every change to it (exclusive here, shared
// by the scanners), what is published of it in the product key, and the
// engine records the control interface serves. The records have a lock of
// their own, held only to copy them: a deployment keeps no reader waiting.
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/Clock.h"
#include "common/platform/FileLock.h"
#include "updater/context/EngineRecords.h"

namespace PalderSoftware {

// How long a deployment waits for the store lock.
constexpr DWORD kStoreLockTimeoutMs = 300000;

// What the product key says is published; empty texts for values not there.
struct PublishedEngine {
  std::wstring enginePath;
  std::wstring engineHash;
  std::wstring ideHash;
  std::wstring engineVersion;
  std::wstring ideVersion;
};

class CEngineStore {
 public:
  // The installation folder, once the settings are loaded.
  void SetInstallFolder(const std::wstring& folder);
  std::wstring InstallFolder() const;
  std::wstring EngineFolder() const;  // InstallFolder/Engine

  // Takes the store lock, polling every 10 ms for up to timeoutMs on clock.
  bool Lock(CFileLock& lock, DWORD timeoutMs, IClock& clock) const;
  // Reads the product key; throws CRegKeyException when it cannot be opened.
  static PublishedEngine Published();

  EngineInfo Engine() const;
  std::vector<IdeDetails> Ides() const;
  void SetRecords(const EngineInfo& engine, const std::vector<IdeDetails>& ides);

 private:
  mutable std::mutex m_lock;
  std::wstring m_install;
  EngineInfo m_engine;
  std::vector<IdeDetails> m_ides;
};

}  // namespace PalderSoftware
