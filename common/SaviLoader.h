#pragma once
// The client side of the engine library: loads savi.so by full path, asks its
// DllGetClassObject for the class factory and creates engine objects, the way
// every program that uses the engine does.
#include <string>

#include "common/DynamicLibrary.h"
#include "common/SaviInterfaces.h"

namespace PalderSoftware {

class CSaviLoader {
 public:
  // Loads the library; false with the reason when it does not load or has no
  // DllGetClassObject. Replaces a library loaded before.
  bool Load(const std::string& libraryPath, std::string& error);
  // A new, uninitialised engine object from the class factory.
  HRESULT CreateEngine(ComPtr<ISaviEngine>& engine);
  // Engine objects must all be released first.
  void Unload();

 private:
  CDynamicLibrary m_library;
  DllGetClassObjectFn m_getClassObject = nullptr;
};

// Initialises an engine under a moniker and points it at a virus-data folder.
// When initialisation fails, the moniker's stale state under
// SOFTWARE\Sophos\SAVI is deleted and initialisation tried once more. Answers
// the initialisation's code (0 or SAVI_S_DATA_OLD) or the first failure.
HRESULT InitialiseEngine(ISaviEngine& engine, const std::wstring& moniker, const std::wstring& dataFolder);

}  // namespace PalderSoftware
