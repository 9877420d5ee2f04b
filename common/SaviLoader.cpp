/*
 * Loads the engine library, keeps its DllGetClassObject pointer and makes engine objects through
 * the class factory that this pointer returns. Load must succeed before CreateEngine; until then
 * CreateEngine answers E_UNEXPECTED. InitialiseEngine works on an engine already created, retrying
 * initialisation once after deleting the moniker's registry state.
 */
#include "common/SaviLoader.h"

#include "common/RegistryStore.h"

namespace PalderSoftware {

bool CSaviLoader::Load(const std::string& libraryPath, std::string& error) {
  // Cleared first, so a failed load leaves CreateEngine refusing rather than calling into a
  // library that is gone.
  m_getClassObject = nullptr;
  if (!m_library.Load(libraryPath)) {
    error = m_library.LastError();
    return false;
  }
  m_getClassObject = m_library.Find<DllGetClassObjectFn>("DllGetClassObject");
  if (!m_getClassObject) {
    error = "COM class factory not found";
    // A library without the factory export is not kept loaded.
    m_library.Unload();
    return false;
  }
  return true;
}

HRESULT CSaviLoader::CreateEngine(ComPtr<ISaviEngine>& engine) {
  // The output is emptied first, so it is null on every failure path.
  engine.Reset();
  if (!m_getClassObject) return E_UNEXPECTED;
  ComPtr<IClassFactory> factory;
  HRESULT hr = m_getClassObject(CLSID_SaviEngine, IID_IClassFactory, factory.PutVoid());
  if (FAILED(hr)) return hr;
  // A factory call that reports success but gives no object is still treated as a failure.
  if (!factory) return E_POINTER;
  return factory->CreateInstance(nullptr, IID_ISaviEngine, engine.PutVoid());
}

void CSaviLoader::Unload() {
  m_getClassObject = nullptr;
  m_library.Unload();
}

HRESULT InitialiseEngine(ISaviEngine& engine, const std::wstring& moniker, const std::wstring& dataFolder) {
  HRESULT initialised = engine.InitialiseWithMoniker(moniker.c_str());
  if (FAILED(initialised)) {
    HKEY state = nullptr;
    // When the key cannot be opened, nothing is deleted, but initialisation is still retried.
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Sophos\\SAVI", 0, KEY_ALL_ACCESS, &state) == 0) {
      RegDeleteKey(state, moniker.c_str());
      RegCloseKey(state);
    }
    initialised = engine.InitialiseWithMoniker(moniker.c_str());
    if (FAILED(initialised)) return initialised;
  }
  HRESULT hr = engine.SetConfigValue(L"VirusDataDir", SAVI_TYPE_TEXT, dataFolder.c_str());
  // A failure of the data-folder setting wins. Otherwise the initialisation's own success code is
  // kept, which may be a non-zero success.
  return FAILED(hr) ? hr : initialised;
}

}  // namespace PalderSoftware
