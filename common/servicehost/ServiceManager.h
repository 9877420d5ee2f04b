#pragma once
// The service manager: systemd. Units are written into the
// unit folder under the machine root; systemctl is asked to reload, enable,
// disable, stop and report on them (with --root when a machine root is set
// and systemd does not run the machine); a running service reports its state
// with sd_notify.
#include <string>
#include <vector>

namespace PalderSoftware::ServiceManager {

struct CommandResult {
  int status = -1;     // exit status; -1 when it could not be run to its end
  std::string output;  // standard output and error, or why it could not be run
};

// How long systemctl may take before it is killed.
constexpr unsigned kCommandTimeLimitMs = 60000;

// Runs a program by argument vector (no shell) under the time-limited runner,
// collecting its output.
CommandResult RunCommand(const std::vector<std::string>& argv);

// True when systemd runs this machine.
bool SystemdRunsMachine();
std::string UnitPath(const std::string& serviceName);
// "ExecStart" quoting: the path in double quotes, with \, ", % and $ escaped.
std::string QuoteExecPath(const std::string& path);
// Writes the unit file atomically; false with the last error set on failure.
bool WriteUnit(const std::string& serviceName, const std::string& description, const std::string& executable);
// systemctl [--root=ROOT] ARGS... NAME.service
CommandResult Systemctl(const std::vector<std::string>& args, const std::string& serviceName);
// "active", "deactivating", "inactive", "failed", ... or "" when unknown.
std::string ActiveState(const std::string& serviceName);

// sd_notify with the given assignments; false when the notification socket
// refused it (no socket counts as success, as outside a service).
bool Notify(const std::string& state);

}  // namespace PalderSoftware::ServiceManager
