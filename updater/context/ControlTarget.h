#pragma once
// What the control interface reads and changes of the service: the status,
// the update-now and cancel requests, the recent messages, the engine records
// and the settings.
#include <string>
#include <vector>

#include "common/platform/CriticalSection.h"
#include "updater/context/EngineRecords.h"
#include "updater/context/TextLog.h"
#include "updater/context/UpdaterSettings.h"

namespace PalderSoftware {

class IControlTarget {
 public:
  virtual std::wstring StatusText() const = 0;
  virtual bool IsUpdateRunning() const = 0;
  virtual void RequestUpdateNow() = 0;
  virtual void RequestCancel() = 0;
  virtual std::vector<RecentMessage> RecentMessages() const = 0;
  virtual EngineInfo Engine() const = 0;
  virtual std::vector<IdeDetails> Ides() const = 0;
  virtual CUpdaterSettings& Settings() = 0;
  virtual CCriticalSection& SettingsLock() = 0;
  virtual CTextLog& TextLog() = 0;

 protected:
  ~IControlTarget() = default;
};

}  // namespace PalderSoftware
