#pragma once
// The updater service object: its start-up, the schedule loop that runs an
// update check when one is due or asked for, its shutdown, and the state the
// control interface reads and changes (settings, engine information, status
// text, running flag, the last ten log messages).
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/Clock.h"
#include "common/platform/CriticalSection.h"
#include "common/platform/Event.h"
#include "updater/service/ConsoleService.h"
#include "updater/control/RPCServer.h"
#include "updater/service/ScheduleWait.h"
#include "updater/context/SophosEventLog.h"
#include "updater/context/TextLog.h"
#include "updater/context/UpdateSteps.h"
#include "updater/context/ControlTarget.h"
#include "updater/context/LogLevels.h"
#include "updater/context/EngineStore.h"
#include "updater/context/UpdateJob.h"
#include "updater/context/UpdaterSettings.h"

namespace PalderSoftware {

constexpr DWORD kSchedulePollMs = 15000;
inline constexpr const char* kServiceName = "PalderVexfetch64";
inline constexpr const char* kServiceDisplayName = "Palder Sophos Updater (64 bit)";
inline constexpr const char* kControlEndpoint = "VexgardUpdater_RPC64";
constexpr size_t kRecentMessages = 10;

class CVexfetch : public CConsoleService<CVexfetch>, public IUpdateReport, public IEngineHelper, public IControlTarget {
 public:
  struct Parts {
    IClock& clock;
    IScheduleWait& wait;
    IUpdateSteps& steps;
  };
  explicit CVexfetch(Parts parts);
  ~CVexfetch() override;

  void Run(int argc, char** argv) override;
  void Stop() override;
  void Log(DWORD level, const char* format, ...) override __attribute__((format(printf, 3, 4)));


  // The pieces of Run, for tests that drive one at a time.
  bool StartUp();
  void ScheduleLoop();
  // One check as the loop runs it: a new check starts without a cancel.
  void RunUpdateCheck();
  void ShutDown();

  // The control interface's view.
  std::wstring StatusText() const override;
  bool IsUpdateRunning() const override { return m_updateRunning; }
  void RequestUpdateNow() override { m_updateNow.Set(); }
  void RequestCancel() override { m_cancelRequested = true; }
  std::vector<RecentMessage> RecentMessages() const override;
  EngineInfo Engine() const override { return m_store.Engine(); }
  std::vector<IdeDetails> Ides() const override { return m_store.Ides(); }
  CUpdaterSettings& Settings() override { return m_settings; }
  CCriticalSection& SettingsLock() override { return m_settingsLock; }

  // Where the update steps report.
  CTextLog& TextLog() override { return m_textLog; }
  void SetStatusText(const std::wstring& text) override;
  CSophosEventLog& EventLog() override { return m_eventLog; }
  void SetLiveProtectionValue(const std::wstring& name, const std::wstring& value) override {
    m_settings.SetLiveProtectionValue(name, value);
  }

  // What one update step is given: the settings copied now, under the
  // settings lock, which the step itself never takes.
  UpdateJob Job();

  // Engines are loaded only in the engine helper (this program with an
  // internal option, EngineHelper.h), never in the service.
  void ProveEngine(const std::wstring& folder) override;
  EngineInventory InventoryEngine(const std::wstring& folder) override;
  // The program run as engine helper; this program itself by default.
  void SetEngineHelperProgram(std::string program) { m_engineHelper = std::move(program); }

  using EngineProver = std::function<void(const std::wstring& folder)>;
  void SetEngineProver(EngineProver prover) { m_engineProver = std::move(prover); }
  // Tests shorten the extractor's time limit.
  void SetExtractTimeLimit(DWORD ms) { m_extractTimeLimitMs = ms; }

 private:
  std::string EngineHelperProgram() const;
  std::string EngineReportFile(const char* name) const;

  IClock& m_clock;
  IScheduleWait& m_wait;
  IUpdateSteps& m_steps;
  CCriticalSection m_settingsLock;
  CRPCServer m_rpcServer;
  CEvent m_stop{false, true};
  CEvent m_updateNow{false, true};
  CTextLog m_textLog;
  CSophosEventLog m_eventLog;
  CUpdaterSettings m_settings;
  std::atomic<bool> m_updateRunning{false};
  mutable std::mutex m_statusLock;
  std::wstring m_statusText = L"Idle";
  std::atomic<bool> m_stopRequested{false};
  std::atomic<bool> m_cancelRequested{false};
  CEngineStore m_store;
  mutable std::mutex m_logLock;
  std::deque<RecentMessage> m_recent;
  std::atomic<DWORD> m_extractTimeLimitMs{kExtractTimeLimitMs};
  EngineProver m_engineProver;
  std::string m_engineHelper;
};

}  // namespace PalderSoftware
