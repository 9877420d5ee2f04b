#pragma once
// What one update step is given, and nothing more: the settings it needs as
// values (copied under the settings lock when the step begins, so no step
// ever holds that lock), where it reports, the engine store, the engine
// helper, the other steps, the clock, and whether it is asked to end. A step
// can run on parts a test makes, without a service.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/Clock.h"
#include "common/platform/Logging.h"
#include "updater/context/EngineRecords.h"
#include "updater/context/EngineStore.h"
#include "updater/context/LogLevels.h"
#include "updater/context/TextLog.h"
#include "updater/context/UpdateSteps.h"
#include "updater/context/UpdaterSettings.h"

namespace PalderSoftware {

// How long a package listing or extraction may take before it is killed.
constexpr DWORD kExtractTimeLimitMs = 300000;

// The settings of one step, as values.
struct JobSettings {
  std::wstring installPath;
  std::wstring privateDirectory;
  std::wstring updateUrl;
  std::wstring extractorPath;
  std::uint64_t maxUnpackedBytes = kDefaultMaxUnpackedMB << 20;
  std::wstring proxyServer;
  WORD proxyPort = 0;
  std::wstring proxyUser;
  std::wstring proxyPassword;
  // The low-speed rule of transfers: abandoned when less than a byte a
  // second arrives for this many seconds.
  long lowSpeedTime = 180;
  // The time limit of the extractor's listing and extraction.
  DWORD extractTimeLimitMs = kExtractTimeLimitMs;
};

// Where a step reports: the status text, log lines (the text log and the
// recent messages), the event log, and the live-protection values the
// update information brings, which go into the settings.
class IUpdateReport : public IServiceLog {
 public:
  virtual void SetStatusText(const std::wstring& text) = 0;
  virtual IEventLogging& EventLog() = 0;
  virtual CTextLog& TextLog() = 0;
  virtual void SetLiveProtectionValue(const std::wstring& name, const std::wstring& value) = 0;

 protected:
  ~IUpdateReport() = default;
};

// Engines are loaded only in a helper process, never in the service.
class IEngineHelper {
 public:
  // Proves that the engine in a folder loads with virus data before it is
  // published; throws CPalderException with the reason.
  virtual void ProveEngine(const std::wstring& folder) = 0;
  // Asks the engine in a folder what it is and which data it holds; throws
  // CPalderException with the reason.
  virtual EngineInventory InventoryEngine(const std::wstring& folder) = 0;

 protected:
  ~IEngineHelper() = default;
};

struct UpdateJob {
  JobSettings settings;
  IUpdateReport& report;
  CEngineStore& store;
  IEngineHelper& helper;
  IUpdateSteps& steps;
  IClock& clock;
  // True once the user cancelled the running check or the service is
  // stopping; transfers in progress end at the next look. May be null.
  const std::atomic<bool>* cancelled = nullptr;
  const std::atomic<bool>* stopping = nullptr;

  bool Aborted() const { return (cancelled && *cancelled) || (stopping && *stopping); }
};

// A transfer's progress callback (the context is the UpdateJob): stops the
// transfer once the job is asked to end.
inline int StopWhenAborted(double, const void* job) { return static_cast<const UpdateJob*>(job)->Aborted() ? 1 : 0; }

}  // namespace PalderSoftware
