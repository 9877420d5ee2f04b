/*
 * Loads the engine library, creates engine objects through its class factory and initialises them
 * under a moniker. Load must succeed before CreateEngine. InitialiseEngine uses the lenient
 * initialisation, which wraps the strict one that retries once after deleting the moniker's
 * registry state.
 */
#include "common/engine/SaviLoader.h"

#include "common/base/ExceptionBase.h"
#include "common/engine/EngineStateKey.h"
#include "common/registry/RegistryKey.h"

namespace PalderSoftware {

bool CSaviLoader::Load(const std::string& libraryPath, std::string& error) {
  // Cleared first so that a failed load never leaves the export of an earlier library in place.
  m_getClassObject = nullptr;
  if (!m_library.Load(libraryPath)) {
    error = m_library.LastError();
    return false;
  }
  m_getClassObject = m_library.Find<DllGetClassObjectFn>("DllGetClassObject");
  if (!m_getClassObject) {
    error = kNoClassFactoryText;
    // Unloaded so that a library without the export is never kept.
    m_library.Unload();
    return false;
  }
  return true;
}

HRESULT CSaviLoader::CreateEngine(ComPtr<ISaviEngine>& engine) {
  if (!m_getClassObject) {
    engine.Reset();
    // Without a loaded export the answer is E_UNEXPECTED, not the CO_E_ERRORINDLL that
    // CreateEngineObject would give.
    return E_UNEXPECTED;
  }
  return CreateEngineObject(m_getClassObject, engine);
}

void CSaviLoader::Unload() {
  m_getClassObject = nullptr;
  m_library.Unload();
}

HRESULT CreateEngineObject(DllGetClassObjectFn getClassObject, ComPtr<ISaviEngine>& engine) {
  engine.Reset();
  if (!getClassObject) return CO_E_ERRORINDLL;
  ComPtr<IClassFactory> factory;
  HRESULT hr = getClassObject(CLSID_SaviEngine, IID_IClassFactory, factory.PutVoid());
  if (FAILED(hr)) return hr;
  if (!factory) return E_POINTER;
  return factory->CreateInstance(nullptr, IID_ISaviEngine, engine.PutVoid());
}

HRESULT InitialiseWithMoniker(ISaviEngine& engine, const std::wstring& moniker, IMonikerInitObserver* observer) {
  if (observer) observer->BeforeAttempt(moniker);
  HRESULT hr = engine.InitialiseWithMoniker(moniker.c_str());
  if (SUCCEEDED(hr)) return hr;
  // On a failure the observer hears BeforeAttempt, BeforeReset, then BeforeAttempt again before
  // the single retry.
  if (observer) observer->BeforeReset(moniker, hr);
  CRegistryKey state;
  state.Open(HKEY_LOCAL_MACHINE, kEngineStateKey, KEY_READ | KEY_WRITE);
  state.DeleteSubKey(moniker);
  if (observer) observer->BeforeAttempt(moniker);
  return engine.InitialiseWithMoniker(moniker.c_str());
}

HRESULT InitialiseWithMonikerLeniently(ISaviEngine& engine, const std::wstring& moniker,
                                       IMonikerInitObserver* observer) {
  try {
    // Only ExceptionBase is caught; any other exception reaches the caller.
    return InitialiseWithMoniker(engine, moniker, observer);
  } catch (const ExceptionBase&) {
    // No stale state could be deleted; the engine may still accept the moniker now.
    if (observer) observer->BeforeAttempt(moniker);
    return engine.InitialiseWithMoniker(moniker.c_str());
  }
}

HRESULT InitialiseEngine(ISaviEngine& engine, const std::wstring& moniker, const std::wstring& dataFolder) {
  HRESULT initialised = InitialiseWithMonikerLeniently(engine, moniker);
  if (FAILED(initialised)) return initialised;
  HRESULT hr = engine.SetConfigValue(L"VirusDataDir", SAVI_TYPE_TEXT, dataFolder.c_str());
  // An initialisation answer of SAVI_S_DATA_OLD followed by a successful SetConfigValue still
  // answers SAVI_S_DATA_OLD.
  return FAILED(hr) ? hr : initialised;
}

}  // namespace PalderSoftware
