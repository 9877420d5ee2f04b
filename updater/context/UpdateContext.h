#pragma once
// What an update step sees of the service: its settings and their lock, its
// logs, the status text, the clock, the other steps, the engine records it
// keeps, and whether a cancel or a stop asks the running check to end.
#include <string>
#include <vector>

#include "common/platform/Clock.h"
#include "common/platform/CriticalSection.h"
#include "common/platform/Logging.h"
#include "updater/context/EngineRecords.h"
#include "updater/context/LogLevels.h"
#include "updater/context/TextLog.h"
#include "updater/context/UpdateSteps.h"
#include "updater/context/UpdaterSettings.h"

namespace PalderSoftware {

// How long a package listing or extraction may take before it is killed.
constexpr DWORD kExtractTimeLimitMs = 300000;

class IUpdateContext : public IServiceLog {
 public:
  virtual CUpdaterSettings& Settings() = 0;
  virtual CCriticalSection& SettingsLock() = 0;
  virtual CTextLog& TextLog() = 0;
  virtual IEventLogging& EventLog() = 0;
  virtual IClock& Clock() = 0;
  virtual IUpdateSteps& Steps() = 0;
  virtual void SetStatusText(const std::wstring& text) = 0;
  virtual void SetEngineInfo(const EngineInfo& info, const std::vector<IdeDetails>& ides) = 0;
  // Proves that the engine in a folder loads before it is published; throws
  // CPalderException with the reason.
  virtual void ProveEngine(const std::wstring& folder) = 0;
  // Asks the engine in a folder what it is and which data it holds, without
  // loading it in this process; throws CPalderException with the reason.
  virtual EngineInventory InventoryEngine(const std::wstring& folder) = 0;
  // The low-speed rule of transfers: abandoned when less than a byte a second
  // arrives for this many seconds.
  virtual long LowSpeedTime() const = 0;
  // The time limit of the extractor's listing and extraction.
  virtual DWORD ExtractTimeLimitMs() const = 0;
  // True once the user cancelled the running check or the service is stopping;
  // transfers in progress end at the next look.
  virtual bool AbortRequested() const = 0;

 protected:
  ~IUpdateContext() = default;
};

// A transfer's progress callback (the context is the IUpdateContext): stops
// the transfer once AbortRequested.
inline int StopWhenAborted(double, void* context) {
  return static_cast<const IUpdateContext*>(context)->AbortRequested() ? 1 : 0;
}

}  // namespace PalderSoftware
