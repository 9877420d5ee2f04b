/*
 * Implements the updater service. Run performs StartUp, opens the control endpoint, runs
 * ScheduleLoop until the stop event is set, then calls ShutDown. The loop waits on the stop and
 * update-now events with a 15-second poll and calls RunUpdateCheck when an update is asked for or
 * nextUpdate has passed. Each update step gets an UpdateJob holding a copy of the settings taken
 * under the settings lock. Engines are proved and queried only through the helper process, with
 * report files kept in the private directory. The log history and the status text each have their
 * own mutex, which the control interface's reads take too.
 */
#include "updater/service/Vexfetch.h"

#include <cstdarg>
#include <exception>

#include <unistd.h>

#include <cstdio>

#include "common/platform/Com.h"
#include "common/base/PalderException.h"
#include "common/files/PathNames.h"
#include "common/platform/ProgramPath.h"
#include "common/platform/RunTask.h"
#include "common/base/ExceptionBase.h"
#include "common/text/StringConversion.h"
#include "common/text/SafeText.h"
#include "common/text/StringFormat.h"
#include "common/platform/SyncObject.h"
#include "common/base/Version.h"
#include "updater/control/ControlService.h"
#include "updater/service/EngineHelper.h"
#include "updater/service/SharedAccess.h"
#include "updater/store/EngineInventory.h"
#include "updater/store/InventoryRecord.h"

namespace PalderSoftware {

CVexfetch::CVexfetch(Parts parts)
    : CConsoleService<CVexfetch>(kServiceName, kServiceDisplayName),
      m_clock(parts.clock),
      m_wait(parts.wait),
      m_steps(parts.steps),
      m_rpcServer(parts.clock),
      m_textLog(VEXGARD_VERSION_MAJOR, VEXGARD_VERSION_MINOR, VEXGARD_VERSION_PATCH, VEXGARD_VERSION_BUILD,
                parts.clock),
      m_settings(*this, m_eventLog, m_textLog, m_settingsLock, parts.clock) {
  // Why the control endpoint could not be opened goes to the text log.
  m_rpcServer.SetLogger(&m_textLog);
}

// This also runs when Run returned before ShutDown, after a failed start or endpoint registration.
CVexfetch::~CVexfetch() { m_rpcServer.UnregisterAll(); }

void CVexfetch::Log(DWORD level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // One message is one line: texts from outside cannot break it.
  std::string text = SafeText(FormatStringV(format, args));
  va_end(args);
  std::lock_guard<std::mutex> guard(m_logLock);
  m_textLog.Log(level, "%s\n", text.c_str());
  // The deque never holds more than kRecentMessages (10); the eleventh message drops the oldest
  // one.
  m_recent.push_back({m_clock.Now(), WideFromNarrow(text)});
  while (m_recent.size() > kRecentMessages) m_recent.pop_front();
}

std::vector<RecentMessage> CVexfetch::RecentMessages() const {
  std::lock_guard<std::mutex> guard(m_logLock);
  // The copy is made under the lock, so the caller gets a consistent snapshot.
  return {m_recent.begin(), m_recent.end()};
}

std::wstring CVexfetch::StatusText() const {
  std::lock_guard<std::mutex> guard(m_statusLock);
  return m_statusText;
}

void CVexfetch::SetStatusText(const std::wstring& text) {
  std::lock_guard<std::mutex> guard(m_statusLock);
  m_statusText = SafeText(text);
}

UpdateJob CVexfetch::Job() {
  // The service itself acts as both the job's report and its engine helper. The cancel and stop
  // flags are passed by pointer, so a running step sees requests made after the job was built.
  UpdateJob job{{}, *this, m_store, *this, m_steps, m_clock, &m_cancelRequested, &m_stopRequested};
  JobSettings& settings = job.settings;
  CSyncLock guard(m_settingsLock);
  const SettingsBlock& block = m_settings.Block();
  settings.installPath = block.installPath;
  settings.privateDirectory = block.privateDirectory;
  settings.updateUrl = block.updateUrl;
  settings.extractorPath = block.extractorPath;
  settings.maxUnpackedBytes = block.maxUnpackedBytes;
  settings.proxyServer = block.proxyServer;
  settings.proxyPort = block.proxyPort;
  settings.proxyUser = block.proxyUser;
  settings.proxyPassword = block.proxyPassword;
  settings.extractTimeLimitMs = m_extractTimeLimitMs;
  // The store's install folder is refreshed on every job, so a changed install path reaches the
  // store at the next job.
  m_store.SetInstallFolder(block.installPath);
  return job;
}

std::string CVexfetch::EngineHelperProgram() const {
  return m_engineHelper.empty() ? RunningProgramPath() : m_engineHelper;
}

std::string CVexfetch::EngineReportFile(const char* name) const {
  return WideToUtf8(CombinePath(m_settings.Block().privateDirectory, Utf8ToWide(name)));
}

void CVexfetch::ProveEngine(const std::wstring& folder) {
  // When a prover has been set, it replaces the helper process completely.
  if (m_engineProver) {
    m_engineProver(folder);
    return;
  }
  std::string program = EngineHelperProgram();
  if (program.empty()) throw CPalderException("Deploy error: cannot find this program to prove the new engine with");
  std::string report;
  DWORD code = CallEngineHelper(program, kProveEngineOption, WideToUtf8(folder), EngineReportFile("engine-proof.txt"),
                                report);
  // Example: exit code 1 with an empty report gives "...does not load: the test load ended with
  // exit code 1".
  if (code != 0) {
    std::string reason = EngineHelperFailure(report, "the test load", code);
    throw CPalderException::Format("Deploy error: the new engine in '%s' does not load: %s",
                                   SafeText(WideToUtf8(folder)).c_str(), reason.c_str());
  }
}

EngineInventory CVexfetch::InventoryEngine(const std::wstring& folder) {
  std::string program = EngineHelperProgram();
  if (program.empty()) throw CPalderException("Cannot find this program to query the engine with");
  std::string report;
  DWORD code = CallEngineHelper(program, kQueryEngineOption, WideToUtf8(folder),
                                EngineReportFile("engine-inventory.txt"), report);
  if (code != 0) {
    throw CPalderException(EngineHelperFailure(report, "The engine query", code));
  }
  // The report is parsed as an inventory only after the helper exited with 0.
  return InventoryFromText(report);
}

void CVexfetch::Stop() {
  Log(kLogAlways, "Stopping Vexgard Updater...");
  m_eventLog.LogInformation("Stopping Vexgard Updater...");
  // The flag is for steps already running; the event wakes the schedule loop.
  m_stopRequested = true;
  m_stop.Set();
}

bool CVexfetch::StartUp() {
  m_textLog.SetConsoleEcho(IsDebug());
  ReportStatus(SERVICE_START_PENDING, 25000);
  if (!m_eventLog.Register() || !m_eventLog.Open()) {
    SetFailureReason("The event log could not be opened: " + m_eventLog.LastError());
    return false;
  }
  Log(kLogAlways, "Starting Vexgard Updater...");
  m_eventLog.LogInformation("Starting Vexgard Updater...");
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    m_eventLog.LogError("Cannot initialize COM sub-system. hr=0x%08x\r\n", static_cast<unsigned>(hr));
    SetFailureReason(FormatString("Cannot initialize COM sub-system. hr=0x%08x", static_cast<unsigned>(hr)));
    return false;
  }

  ReportStatus(SERVICE_START_PENDING, 5000);
  if (!m_settings.LoadSettings()) {
    SetFailureReason("Configuration error: " + m_settings.LoadError());
    return false;
  }
  // Start-up fails unless the shared access rules were applied.
  std::string shared = SecureSharedFiles(m_settings.Block().installPath, m_settings.Block().tempDirectory);
  if (!shared.empty()) {
    // Nothing is downloaded or unpacked while others could change what the service trusts.
    std::string reason = "Cannot set the access of the shared files: " + SafeText(shared);
    Log(kLogAlways, "%s", reason.c_str());
    m_eventLog.LogError("%s\r\n", reason.c_str());
    SetFailureReason(reason);
    return false;
  }
  ReportStatus(SERVICE_START_PENDING, 20000);
  // A failure to install or query the initial engine does not stop start-up; setting update-now
  // makes the loop's first wait return at once and run a check.
  try {
    UpdateJob job = Job();
    m_steps.InstallInitialEngine(job);
    m_steps.QueryEngineInfo(job);
  } catch (const ExceptionBase& e) {
    m_eventLog.LogError("Error loading sophos engine: %s\r\n", e.Message().c_str());
    m_updateNow.Set();
  }
  Log(kLogAlways, "%s service running.", DisplayName().c_str());
  return true;
}

void CVexfetch::RunUpdateCheck() {
  // Update-now is reset both before and after the check, so this one check answers any request
  // made until it ends.
  m_updateNow.Reset();
  m_updateRunning = true;
  m_cancelRequested = false;
  std::int64_t started = m_clock.Now();
  try {
    UpdateJob job = Job();
    m_steps.CheckForUpdates(job);
    m_steps.ExpireEngines(job);
  } catch (const ExceptionBase& e) {
    Log(kLogAlways, "Unexpected update error: %s", e.Message().c_str());
    m_eventLog.LogError("Unexpected update error: %s\r\n", e.Message().c_str());
  } catch (const _com_error& e) {
    Log(kLogAlways, "Unexpected update error: %s", e.ErrorMessage().c_str());
    m_eventLog.LogError("Unexpected update error: %s\r\n", e.ErrorMessage().c_str());
  } catch (const std::exception& e) {
    Log(kLogAlways, "Unexpected update error: %s", e.what());
    m_eventLog.LogError("Unexpected update error: %s\r\n", e.what());
  }
  m_textLog.Log(kLogAlways, "Update check complete.  Elapsed: %d secs\n\n",
                static_cast<int>(m_clock.Now() - started));
  // The update times are recorded after each check, including ones whose error was caught above.
  m_settings.RecordUpdateTimes();
  m_updateNow.Reset();
}

void CVexfetch::ScheduleLoop() {
  for (;;) {
    m_updateRunning = false;
    DWORD waited = m_wait.WaitForStopOrUpdate(m_stop, m_updateNow, kSchedulePollMs);
    SetStatusText(L"Idle");
    // When both events are set, stop wins, so the loop ends before any further check.
    if (waited == WAIT_OBJECT_0) break;
    std::int64_t now = m_clock.Now();
    if (waited == WAIT_OBJECT_0 + 1) {
      Log(kLogDetail, "Update now triggered.");
    } else if (now < m_settings.Block().nextUpdate) {
      continue;
    }
    RunUpdateCheck();
  }
}

void CVexfetch::ShutDown() {
  m_rpcServer.UnregisterAll();
  Log(kLogAlways, "Vexgard Updater stopped.");
  m_eventLog.LogInformation("Vexgard Updater stopped.");
}

void CVexfetch::Run(int, char**) {
  if (!StartUp()) return;
  CControlService control(*this);
  // A failure at any of the three steps ends Run, with the reason stored as the failure reason.
  if (!m_rpcServer.UseEndpoint(kControlEndpoint) || !m_rpcServer.RegisterInterface(&control) ||
      !m_rpcServer.Listen()) {
    const char* message = "Failed to register the RPC interface. Another instance of the service may already be running.";
    Log(kLogAlways, "%s", message);
    SetFailureReason(message);
    // Outside debug mode the service reports that it is stopping, with this exit code.
    if (!IsDebug()) ReportStatus(SERVICE_STOP_PENDING, 15000, 1227);
    return;
  }
  ReportStatus(SERVICE_RUNNING);
  m_eventLog.LogInformation("Vexgard Updater successfully started.");
  SetStatusText(L"Idle");
  ScheduleLoop();
  ShutDown();
}

}  // namespace PalderSoftware
