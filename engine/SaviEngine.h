#pragma once
// The engine object and the facts about the library it lives in.
#include <string>

#include "common/engine/SaviInterfaces.h"

namespace SaviEngine {

struct EngineVersion {
  DWORD version;  // high 16 bits major, low 16 bits minor
  DWORD build;
};

// The version stamped into this library (the packaging can restamp it).
EngineVersion ReadEngineVersion();
// The folder this library was loaded from: the default "VirusDataDir".
std::string LibraryFolder();

// A new engine object with one reference.
ISaviEngine* NewEngine();

}  // namespace SaviEngine
