#pragma once
// One engine of a library, introduced under a moniker of the client's own:
// the library loaded, the moniker taken, the engine created and initialised
// as one step. Closing terminates the engine before its moniker is given
// back (no other client may take the name while this engine still uses it),
// and unloads the library last.
#include <string>

#include "common/engine/MonikerLock.h"
#include "common/engine/SaviLoader.h"

namespace PalderSoftware {

class CEngineSession {
 public:
  enum class Step { kLoad, kMoniker, kCreate, kInitialise };
  // Where opening stopped: the step, its code and, for kLoad, the loader's
  // reason (kNoClassFactoryText when the library has no class-object export).
  struct Failure {
    Step step = Step::kLoad;
    HRESULT code = S_OK;
    std::string text;
  };
  // What a stale state under the moniker that cannot be deleted means: a
  // failure (InitialiseWithMoniker throws), or nothing (the second attempt is
  // made all the same).
  enum class StaleState { kMustBeDeleted, kDeletedWherePossible };

  CEngineSession() = default;
  ~CEngineSession() { Close(); }
  CEngineSession(const CEngineSession&) = delete;
  CEngineSession& operator=(const CEngineSession&) = delete;

  // Opens the engine of the library at libraryPath under the first free name
  // of monikerBase (up to highestSuffix) in lockFolder. False, holding
  // nothing, with the step that failed; with kMustBeDeleted, throws what
  // InitialiseWithMoniker throws, holding nothing either.
  bool Open(const std::string& libraryPath, const std::wstring& lockFolder, const std::wstring& monikerBase,
            int highestSuffix, StaleState stale, Failure& failure);
  // Terminates the engine, gives back the moniker, unloads the library.
  void Close();

  bool IsOpen() const { return static_cast<bool>(m_engine); }
  // The initialisation's answer: S_OK or SAVI_S_DATA_OLD.
  HRESULT Initialised() const { return m_initialised; }
  const std::wstring& Moniker() const { return m_moniker.Name(); }
  ISaviEngine* operator->() const { return m_engine.Get(); }
  ISaviEngine& Engine() const { return *m_engine.Get(); }

 private:
  CSaviLoader m_loader;
  CMonikerLock m_moniker;
  ComPtr<ISaviEngine> m_engine;
  HRESULT m_initialised = E_FAIL;
};

}  // namespace PalderSoftware
