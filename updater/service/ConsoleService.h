#pragma once
// The service host: one program that is both a systemd service and a console
// program. It parses the command line, installs and removes the unit, runs
// the body under systemd (status through sd_notify) or in the console with
// -debug, and turns SIGTERM (service) or SIGINT, SIGQUIT, SIGHUP and SIGTERM
// (console) into Stop. Signals are taken on a dedicated thread.
#include <atomic>
#include <mutex>
#include <string>

#include "common/base/Win32Types.h"

namespace PalderSoftware {

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;

// How long a stop may take before its next progress report, as systemd hears it.
constexpr DWORD kStopWaitHintMs = 15000;

class CServiceHost {
 public:
  CServiceHost(std::string serviceName, std::string displayName);
  virtual ~CServiceHost() = default;
  CServiceHost(const CServiceHost&) = delete;
  CServiceHost& operator=(const CServiceHost&) = delete;

  // The service body and the request to finish it.
  virtual void Run(int argc, char** argv) = 0;
  virtual void Stop() = 0;

  // Dispatches the command line and returns the process exit status: 0,
  // except that a body that returned before it was running gives 1.
  int ProcessCommandLine(int argc, char** argv);

  // Reports a state to systemd; does nothing in debug mode.
  bool ReportStatus(DWORD state, DWORD waitHintMs = 0, DWORD exitCode = 0);
  // The reason the body gives up, carried in systemd's STATUS text.
  void SetFailureReason(const std::string& reason);
  bool IsDebug() const { return m_debug; }
  const std::string& DisplayName() const { return m_displayName; }
  // Prints like the console host: standard output, at most 511 characters.
  void ConsolePrint(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  // False, with the reason printed, when nothing or not all was installed.
  bool Install(bool automatic);
  // False (with the reason printed) when there was no unit or it stayed.
  bool Remove();
  void Debug(int argc, char** argv);
  void ServiceMain(int argc, char** argv);
  void OnSignal(int signal);
  // While stopping: tells systemd the stop goes on (every StopReportMs()).
  void ReportStopProgress();
  static DWORD StopReportMs();
  // Takes a stop that arrived while starting; nothing when none did.
  void TakeDeferredStop();
  void RunWithSignalThread(int argc, char** argv);

  std::string m_serviceName;
  std::string m_displayName;
  bool m_debug = false;
  DWORD m_exitCode = 0;
  std::atomic<DWORD> m_state{SERVICE_STOPPED};
  std::atomic<bool> m_reachedRunning{false};
  std::mutex m_stateLock;
  std::atomic<bool> m_stopDeferred{false};
  std::mutex m_reasonLock;
  std::string m_failureReason;
};

// The host as the service class derives from it.
template <class TService>
class CConsoleService : public CServiceHost {
 public:
  using CServiceHost::CServiceHost;
};

}  // namespace PalderSoftware
