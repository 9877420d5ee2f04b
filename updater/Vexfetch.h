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

#include "common/Clock.h"
#include "common/CriticalSection.h"
#include "common/Event.h"
#include "updater/ConsoleService.h"
#include "updater/RPCServer.h"
#include "updater/ScheduleWait.h"
#include "updater/SophosEventLog.h"
#include "updater/TextLog.h"
#include "updater/UpdateSteps.h"
#include "updater/UpdaterSettings.h"

namespace PalderSoftware {

constexpr DWORD kLogAlways = 0xFFFFFFFF;
constexpr DWORD kSchedulePollMs = 15000;
inline constexpr const char* kServiceName = "PalderVexfetch64";
inline constexpr const char* kServiceDisplayName = "Palder Sophos Updater (64 bit)";
inline constexpr const char* kControlEndpoint = "VexgardUpdater_RPC64";
constexpr size_t kRecentMessages = 10;
// The internal option under which this program proves an engine loads:
// Vexfetch --prove-engine FOLDER REPORT_FILE (exit 0, or 1 with the reason in
// the report file).
inline constexpr const char* kProveEngineOption = "--prove-engine";
constexpr DWORD kProveEngineTimeLimitMs = 120000;
int ProveEngineCommand(const std::string& folder, const std::string& report);

struct RecentMessage {
  std::int64_t time;
  std::wstring message;
};

struct EngineInfo {
  std::wstring engineVersion;
  std::wstring datVersion;
  DWORD threatsDetected = 0;
  std::int64_t releaseDate = 0;
};

struct IdeDetails {
  std::wstring name;
  std::wstring type;
  std::int64_t releaseDate = 0;
  std::wstring state;
};

class CVexfetch : public CConsoleService<CVexfetch>, public IServiceLog {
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
  void ShutDown();

  // For the control interface and the update steps.
  std::wstring StatusText() const;
  void SetStatusText(const std::wstring& text);
  bool IsUpdateRunning() const { return m_updateRunning; }
  void RequestUpdateNow() { m_updateNow.Set(); }
  void RequestCancel() { m_cancelRequested = true; }
  bool CancelRequested() const { return m_cancelRequested; }
  std::vector<RecentMessage> RecentMessages() const;
  EngineInfo Engine() const;
  std::vector<IdeDetails> Ides() const;
  void SetEngineInfo(const EngineInfo& info, const std::vector<IdeDetails>& ides);
  CUpdaterSettings& Settings() { return m_settings; }
  CCriticalSection& SettingsLock() { return m_settingsLock; }
  CTextLog& TextLog() { return m_textLog; }
  CSophosEventLog& EventLog() { return m_eventLog; }
  IClock& Clock() { return m_clock; }
  IUpdateSteps& Steps() { return m_steps; }
  // The low-speed rule of update transfers: abandoned when less than a byte
  // a second arrives for this many seconds. Tests shorten it.
  long LowSpeedTime() const { return m_lowSpeedTime; }
  // Proves that the engine in a folder loads before it is published; throws
  // CPalderException with the reason. By default the engine is loaded in a
  // child process (this program with --prove-engine), so a broken engine
  // cannot take the service down with it.
  using EngineProver = std::function<void(const std::wstring& folder)>;
  void ProveEngine(const std::wstring& folder);
  void SetEngineProver(EngineProver prover) { m_engineProver = std::move(prover); }
  void SetLowSpeedTime(long seconds) { m_lowSpeedTime = seconds; }

 private:
  void RunUpdateCheck();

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
  EngineInfo m_engine;
  std::vector<IdeDetails> m_ides;
  mutable std::mutex m_logLock;
  std::deque<RecentMessage> m_recent;
  long m_lowSpeedTime = 180;
  EngineProver m_engineProver;
};

}  // namespace PalderSoftware
