#pragma once
// The client side of the engine library: loads savi.so by full path, asks its
// DllGetClassObject for the class factory and creates engine objects, and
// introduces an engine under a moniker, the way every program that uses the
// engine does.
#include <string>

#include "common/engine/SaviInterfaces.h"
#include "common/platform/DynamicLibrary.h"

namespace PalderSoftware {

// The text of a library without a class-object export.
inline constexpr const char* kNoClassFactoryText = "COM class factory not found";
// What creating an engine answers when the library has no class-object export.
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F8);

class CSaviLoader {
 public:
  // Loads the library; false with the reason when it does not load, or with
  // kNoClassFactoryText when it has no DllGetClassObject. Replaces a library
  // loaded before.
  bool Load(const std::string& libraryPath, std::string& error);
  // A new, uninitialised engine object from the class factory.
  HRESULT CreateEngine(ComPtr<ISaviEngine>& engine);
  // Engine objects must all be released first.
  void Unload();

 private:
  CDynamicLibrary m_library;
  DllGetClassObjectFn m_getClassObject = nullptr;
};

// Asks a class-object export for the engine class's factory and creates one
// engine through it; CO_E_ERRORINDLL without an export, E_POINTER when the
// factory hands out nothing.
HRESULT CreateEngineObject(DllGetClassObjectFn getClassObject, ComPtr<ISaviEngine>& engine);

// Told of each step of InitialiseWithMoniker, for callers that log them.
class IMonikerInitObserver {
 public:
  virtual void BeforeAttempt(const std::wstring& moniker) = 0;
  virtual void BeforeReset(const std::wstring& moniker, HRESULT failure) = 0;

 protected:
  ~IMonikerInitObserver() = default;
};

// Initialises the engine under the moniker. When that fails, the moniker's
// stale state (its subkey of kEngineStateKey) is deleted and initialisation
// tried once more; the deletion throws CRegKeyException when the key cannot
// be opened or the subkey not deleted. Answers the last attempt's code.
HRESULT InitialiseWithMoniker(ISaviEngine& engine, const std::wstring& moniker,
                              IMonikerInitObserver* observer = nullptr);

// InitialiseWithMoniker, where a stale state that cannot be deleted is no
// failure: the second attempt is made all the same.
HRESULT InitialiseWithMonikerLeniently(ISaviEngine& engine, const std::wstring& moniker,
                                       IMonikerInitObserver* observer = nullptr);

// InitialiseWithMoniker, a stale state deleted only where it can be, then the
// virus-data folder set. Answers the initialisation's code (0 or
// SAVI_S_DATA_OLD) or the first failure.
HRESULT InitialiseEngine(ISaviEngine& engine, const std::wstring& moniker, const std::wstring& dataFolder);

}  // namespace PalderSoftware
