/*
 * Implements the service host. ProcessCommandLine chooses between install, remove, help, a console
 * debug run and a systemd run. Both kinds of run go through RunWithSignalThread, which blocks the
 * stop signals, reads them on a watcher thread and calls the derived Run on the calling thread.
 * Under systemd, each state reaches the manager as a notify message built by ReportStatus. The
 * signal watcher and the body's reports share m_state, m_stopDeferred and m_stateLock, so a
 * SIGTERM that comes before the body reports running waits until it does. Install and Remove drive
 * systemctl through ServiceManager and print their outcome.
 */
#include "updater/service/ConsoleService.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <thread>

#include "common/platform/ErrorText.h"
#include "common/platform/ProgramPath.h"
#include "common/platform/PollWait.h"
#include "common/servicehost/ServiceManager.h"
#include "common/text/StringFormat.h"
#include "common/platform/Win32Errors.h"
#include "common/text/TrimText.h"

namespace PalderSoftware {
namespace {

namespace SM = ServiceManager;

// "<system text> (0x<code>)", the install and remove messages' reason.
std::string ReasonText(DWORD code) { return FormatString("%s (0x%x)", SystemDescription(code).c_str(), code); }

// Prefers systemctl's own output, trimmed of trailing line breaks and spaces. A negative status
// means the command never ran: status -1 with no output gives "systemctl could not be started
// (exit status -1)".
std::string CommandReason(const SM::CommandResult& r) {
  std::string text = TrimRight(r.output, "\r\n ");
  if (text.empty()) text = r.status < 0 ? "systemctl could not be started" : "systemctl failed";
  return FormatString("%s (exit status %d)", text.c_str(), r.status);
}

// The same four signals are read in both modes. OnSignal decides which of them stop the service.
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) sigaddset(&set, s);
  return set;
}

}  // namespace

CServiceHost::CServiceHost(std::string serviceName, std::string displayName)
    : m_serviceName(std::move(serviceName)), m_displayName(std::move(displayName)) {}

void CServiceHost::ConsolePrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatStringV(format, args);
  va_end(args);
  if (text.size() > 511) text.resize(511);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void CServiceHost::SetFailureReason(const std::string& reason) {
  std::lock_guard<std::mutex> guard(m_reasonLock);
  m_failureReason = reason;
}

int CServiceHost::ProcessCommandLine(int argc, char** argv) {
  m_exitCode = 0;
  // Options start with - or / and are matched without regard to case, except -? which is matched
  // exactly. No argument, or one without a prefix, runs the service under systemd.
  if (argc >= 2 && (argv[1][0] == '-' || argv[1][0] == '/')) {
    const char* verb = argv[1] + 1;
    if (strcasecmp(verb, "install") == 0) {
      // Only "-auto" as the second argument also enables the unit.
      return Install(argc >= 3 && strcasecmp(argv[2], "-auto") == 0) ? 0 : 1;
    }
    if (strcasecmp(verb, "remove") == 0) return Remove() ? 0 : 1;
    if (strcasecmp(verb, "debug") == 0) {
      m_debug = true;
      Debug(argc, argv);
      return m_reachedRunning ? 0 : 1;
    }
    if (std::strcmp(verb, "?") == 0) {
      std::string name = RunningProgramPath();
      // With no slash in the path, rfind gives npos, npos + 1 wraps to 0, and the whole path is
      // kept.
      name = name.substr(name.rfind('/') + 1);
      std::printf("%s -install [-auto]  to install the service\n", name.c_str());
      std::printf("%s -remove           to remove the service\n", name.c_str());
      std::printf("%s -debug <params>   to run as a console app for debugging\n", name.c_str());
      return 0;
    }
    std::fprintf(stderr, "Unknown option %s: -? lists the options.\n", argv[1]);
    return 2;
  }
  ConsolePrint("Service initiating...\n");
  if (!std::getenv("NOTIFY_SOCKET")) {
    // Not started by systemd: there is no service manager to run under.
    std::fprintf(stderr, "StartServiceCtrlDispatcher failed.\n");
    // Returns 0 without running the body, unlike a systemd run that never reached running.
    return 0;
  }
  ServiceMain(argc, argv);
  return m_reachedRunning ? 0 : 1;
}

bool CServiceHost::Install(bool automatic) {
  std::string executable = RunningProgramPath();
  if (executable.empty()) {
    std::printf("Unable to install %s - %s\n", m_displayName.c_str(),
                ReasonText(Win32ErrorFromErrno(errno)).c_str());
    return false;
  }
  // An installed unit stays as it is: installing twice is an error.
  if (::access(SM::UnitPath(m_serviceName).c_str(), F_OK) == 0) {
    std::printf("CreateService failed - %s\n", ReasonText(ERROR_SERVICE_EXISTS).c_str());
    return false;
  }
  if (!SM::WriteUnit(m_serviceName, m_displayName, executable)) {
    std::printf("CreateService failed - %s\n", ReasonText(GetLastError()).c_str());
    return false;
  }
  SM::CommandResult r;
  // The reload runs only when systemd manages the machine. If the reload or the enable fails, the
  // unit file written just before stays on disk.
  if (SM::SystemdRunsMachine() && (r = SM::RunCommand({"systemctl", "daemon-reload"})).status != 0) {
    std::printf("OpenSCManager failed - %s\n", CommandReason(r).c_str());
    return false;
  }
  if (automatic && (r = SM::Systemctl({"enable"}, m_serviceName)).status != 0) {
    std::printf("OpenSCManager failed - %s\n", CommandReason(r).c_str());
    return false;
  }
  std::printf("%s installed.\n", m_displayName.c_str());
  return true;
}

bool CServiceHost::Remove() {
  std::string unit = SM::UnitPath(m_serviceName);
  if (::access(unit.c_str(), F_OK) != 0) {
    std::printf("OpenService failed - %s\n", ReasonText(ERROR_SERVICE_DOES_NOT_EXIST).c_str());
    return false;
  }
  std::string state = SM::ActiveState(m_serviceName);
  // A stop is asked for only in these states. An inactive or failed unit is removed at once.
  if (state == "active" || state == "activating" || state == "reloading") {
    if (SM::RunCommand({"systemctl", "stop", "--no-block", m_serviceName + ".service"}).status == 0) {
      std::printf("Stopping %s.", m_displayName.c_str());
      std::fflush(stdout);
      ::sleep(1);
      while ((state = SM::ActiveState(m_serviceName)) == "deactivating") {
        std::printf(".");
        std::fflush(stdout);
        ::sleep(1);
      }
      if (state == "inactive" || state == "failed") {
        std::printf("\n%s stopped.\n", m_displayName.c_str());
      } else {
        std::printf("\n%s failed to stop.\n", m_displayName.c_str());
      }
    }
  }
  // The result of disable is ignored, and the unit file is removed even when the stop did not
  // finish.
  SM::Systemctl({"disable"}, m_serviceName);
  if (::unlink(unit.c_str()) != 0) {
    std::printf("DeleteService failed - %s\n", ReasonText(Win32ErrorFromErrno(errno)).c_str());
    return false;
  }
  if (SM::SystemdRunsMachine()) SM::RunCommand({"systemctl", "daemon-reload"});
  std::printf("%s removed.\n", m_displayName.c_str());
  return true;
}

bool CServiceHost::ReportStatus(DWORD state, DWORD waitHintMs, DWORD exitCode) {
  // Set before the debug return, so a console run also reports whether the body got as far as
  // running.
  if (state == SERVICE_RUNNING) m_reachedRunning = true;
  if (m_debug) return true;

  m_state = state;
  std::string reason;
  {
    std::lock_guard<std::mutex> guard(m_reasonLock);
    reason = m_failureReason;
  }
  std::string message;
  switch (state) {
    case SERVICE_START_PENDING:
      // Milliseconds become microseconds: a hint of 15000 gives EXTEND_TIMEOUT_USEC=15000000.
      message = FormatString("EXTEND_TIMEOUT_USEC=%llu\nSTATUS=Starting",
                             static_cast<unsigned long long>(waitHintMs) * 1000ull);
      break;
    case SERVICE_RUNNING: message = "READY=1\nSTATUS=Running"; break;
    case SERVICE_STOP_PENDING:
      message = FormatString("STOPPING=1\nEXTEND_TIMEOUT_USEC=%llu\nSTATUS=Stopping",
                             static_cast<unsigned long long>(waitHintMs) * 1000ull);
      break;
    default: message = "STATUS=Stopped"; break;
  }
  if (exitCode != 0) message += FormatString(" (exit code %u)", exitCode);
  // For example, a failed watcher start ends with "STATUS=Stopped (exit code 1): Cannot watch for
  // stop signals - …". Once the service is running, the reason is left out.
  if (!reason.empty() && state != SERVICE_RUNNING) message += ": " + reason;
  bool sent = SM::Notify(message);
  if (!sent) ConsolePrint("Failed to SetServiceStatus: %d\n", static_cast<int>(Win32ErrorFromErrno(errno)));
  // A stop that came while starting is taken once the body runs.
  if (state == SERVICE_RUNNING) TakeDeferredStop();
  return sent;
}

void CServiceHost::OnSignal(int signal) {
  // At a console any of the four signals stops the body, and nothing is reported.
  if (m_debug) {
    ConsolePrint("Stopping %s.\n", m_displayName.c_str());
    Stop();
    return;
  }
  // Under systemd only SIGTERM stops the body. The other signals only send the current state
  // again.
  if (signal == SIGTERM) {
    std::lock_guard<std::mutex> guard(m_stateLock);
    // No stop is taken while starting: it waits until the body runs.
    if (m_state == SERVICE_START_PENDING && !m_reachedRunning) {
      m_stopDeferred = true;
      return;
    }
    m_state = SERVICE_STOP_PENDING;
    Stop();
  }
  ReportStatus(m_state, 0, 0);
}

DWORD CServiceHost::StopReportMs() {
  // Tests may ask for reports more often than a third of the wait hint.
  static const DWORD interval = [] {
    // Read once per process. Unset, zero, non-numeric or at least 15000 gives 15000 / 3 = 5000 ms,
    // and "200" gives 200 ms.
    const char* text = std::getenv("VEXGARD_STOP_REPORT_MS");
    unsigned long value = text ? std::strtoul(text, nullptr, 10) : 0;
    return value > 0 && value < kStopWaitHintMs ? static_cast<DWORD>(value) : kStopWaitHintMs / 3;
  }();
  return interval;
}

void CServiceHost::ReportStopProgress() {
  // Sends reports only under systemd and only while a stop is pending. Other timeouts of the
  // watcher are ignored.
  if (m_debug || m_state != SERVICE_STOP_PENDING) return;
  ReportStatus(SERVICE_STOP_PENDING, kStopWaitHintMs, 0);
}

void CServiceHost::TakeDeferredStop() {
  {
    std::lock_guard<std::mutex> guard(m_stateLock);
    if (!m_stopDeferred) return;
    // The flag is cleared under the lock, so the deferred stop runs only once.
    m_stopDeferred = false;
    m_state = SERVICE_STOP_PENDING;
  }
  Stop();
  ReportStatus(SERVICE_STOP_PENDING, 0, 0);
}

void CServiceHost::RunWithSignalThread(int argc, char** argv) {
  // The handled signals are blocked in every thread (the body's threads
  // inherit the mask) and read from a signalfd on a thread of their own, so
  // Stop runs as ordinary code.
  sigset_t handled = HandledSignals();
  sigset_t previous;
  // Blocked before any thread starts, so the watcher and the body's threads inherit the mask and
  // no signal reaches them directly.
  pthread_sigmask(SIG_BLOCK, &handled, &previous);
  int signals = ::signalfd(-1, &handled, SFD_CLOEXEC);
  // errno is saved here because eventfd, or a later call, may overwrite it before the message is
  // built.
  int signalsError = errno;
  int finished = signals < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC);
  if (signals < 0 || finished < 0) {
    // Without the watcher nothing could stop the service: do not start it.
    std::string reason = FormatString("Cannot watch for stop signals - %s",
                                      SystemDescription(Win32ErrorFromErrno(signals < 0 ? signalsError : errno)).c_str());
    if (signals >= 0) ::close(signals);
    // On failure the previous mask comes back, and Run is never called.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    SetFailureReason(reason);
    if (!m_debug) ConsolePrint("%s\n", reason.c_str());
    m_exitCode = 1;
    return;
  }
  std::thread watcher([&] {
    // While a stop is pending, systemd hears every StopReportMs() that the
    // service is still at it, so a check can end as it should.
    for (;;) {
      pollfd fds[2] = {{signals, POLLIN, 0}, {finished, POLLIN, 0}};
      // A timeout returns 0, which gives the periodic stop report. An error ends the watcher.
      int ready = PollUntil(fds, 2, CWaitDeadline(StopReportMs()));
      if (ready < 0) return;
      if (ready == 0) {
        ReportStopProgress();
        continue;
      }
      // The finished event is tested first, so once Run has returned, pending signals are no
      // longer read.
      if (fds[1].revents) return;
      signalfd_siginfo info;
      if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        OnSignal(static_cast<int>(info.ssi_signo));
    }
  });
  // The watcher captures these locals by reference. They stay valid because it is joined before
  // they are closed.
  Run(argc, argv);
  std::uint64_t one = 1;
  // Writes to the eventfd, which wakes the watcher's poll through fds[1].
  ssize_t ignored = ::write(finished, &one, sizeof one);
  (void)ignored;
  watcher.join();
  ::close(signals);
  ::close(finished);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void CServiceHost::Debug(int argc, char** argv) {
  ConsolePrint("Debugging %s\n", m_displayName.c_str());
  RunWithSignalThread(argc, argv);
  // At a console the reason a start failed is said where it is watched.
  std::string reason;
  {
    std::lock_guard<std::mutex> guard(m_reasonLock);
    reason = m_failureReason;
  }
  // Under systemd the same reason goes into the STATUS text instead.
  if (!reason.empty()) ConsolePrint("%s\n", reason.c_str());
}

void CServiceHost::ServiceMain(int argc, char** argv) {
  // Allows 15 seconds to start. The body runs only if this first notify was sent, but STOPPED is
  // reported with m_exitCode in either case.
  if (ReportStatus(SERVICE_START_PENDING, 15000, 0)) RunWithSignalThread(argc, argv);
  ReportStatus(SERVICE_STOPPED, 0, m_exitCode);
}

}  // namespace PalderSoftware
