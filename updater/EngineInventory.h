#pragma once
// The engine inventory: the published engine loaded the way a scanner loads
// it, asked for its version, virus-data version, threat count, release date
// and list of virus-data files, which the service keeps for the control
// interface and writes to its text log.
#include <string>

#include "common/FileLock.h"

namespace PalderSoftware {

class CVexfetch;

// A name under which a client introduces itself to the engine, held through
// the lock file "<name>.lck" in the installation folder's "Temp": the base
// name, else "<base>-1" to "<base>-511". Released (and the file deleted) when
// the object goes.
class EngineMoniker {
 public:
  // Throws CPalderException "No more available monikers, limit(512) exceeded".
  explicit EngineMoniker(const std::wstring& baseName);
  const std::wstring& Name() const { return m_name; }

 private:
  CFileLock m_lock;
  std::wstring m_name;
};

// Text of a failed engine call: the system's text, "IDispatch error #%d" for
// dispatch codes, or "Unknown error 0x%0lX".
std::string EngineErrorText(long hr);

// Throws CPalderException on failure; holds the service's critical section.
void QueryEngineInfo(CVexfetch& service);

// Loads the engine in `engineFolder` and asks its version, as a new engine is
// proved before it is published. Throws CPalderException on failure.
void ProveEngineLoads(const std::wstring& engineFolder);

}  // namespace PalderSoftware
