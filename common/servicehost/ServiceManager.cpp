/*
 * Drives systemd for the service host. It writes unit files atomically, builds systemctl command
 * lines that carry --root when a machine root is set, queries a unit's ActiveState, and reports
 * state through sd_notify. Each external program runs through RunCommand under
 * kCommandTimeLimitMs.
 */
#include "common/servicehost/ServiceManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/base/ExceptionBase.h"
#include "common/files/EnsureDirectory.h"
#include "common/platform/MachineRoot.h"
#include "common/platform/RunTask.h"
#include "common/platform/Win32Errors.h"
#include "common/text/TrimText.h"

namespace PalderSoftware::ServiceManager {

CommandResult RunCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  try {
    // When the runner throws, the result carries status -1 and the exception's message as its
    // output.
    result.status = static_cast<int>(RunTaskCapture(argv, kCommandTimeLimitMs, result.output));
  } catch (const ExceptionBase& e) {
    result.status = -1;
    result.output = e.Message();
  }
  return result;
}

// When a machine root is set, the root is never the running system, even on a systemd-booted host.
bool SystemdRunsMachine() { return sd_booted() > 0 && MachineRoot::Root().empty(); }

std::string UnitPath(const std::string& serviceName) {
  return MachineRoot::UnitFolder() + "/" + serviceName + ".service";
}

// A backslash or quote gains a backslash, and % and $ are doubled, so /opt/a%b$c becomes
// "/opt/a%%b$$c".
std::string QuoteExecPath(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

bool WriteUnit(const std::string& serviceName, const std::string& description, const std::string& executable) {
  if (!EnsureDirectory(MachineRoot::UnitFolder(), true)) return false;
  // A crash is no outage: systemd starts the service again after a pause,
  // and gives up for a while when it keeps failing.
  std::string text = "[Unit]\nDescription=" + description +
                     "\nStartLimitIntervalSec=600\nStartLimitBurst=5\n\n[Service]\nType=notify\nExecStart=" +
                     QuoteExecPath(executable) + "\nRestart=on-failure\nRestartSec=10\nLimitNOFILE=65536\n";
  std::string root = MachineRoot::Root();
  // The whole assignment is quoted, for example Environment="VEXGARD_ROOT=/srv/m".
  if (!root.empty()) text += "Environment=" + QuoteExecPath("VEXGARD_ROOT=" + root) + "\n";
  text += "\n[Install]\nWantedBy=multi-user.target\n";

  std::string path = UnitPath(serviceName);
  std::string temporary = path + ".new";
  // O_NOFOLLOW refuses a temporary path that is a symbolic link. The rename then replaces the unit
  // in one step, so readers see either the old file or the complete new one.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return SetLastErrorFromErrno(errno), false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // errno is saved before close can change it. If the write or fsync failed, that saved code is
  // reported; otherwise the rename's errno is reported.
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(temporary.c_str());
    SetLastErrorFromErrno(err);
    return false;
  }
  return true;
}

CommandResult Systemctl(const std::vector<std::string>& args, const std::string& serviceName) {
  std::vector<std::string> argv = {"systemctl"};
  std::string root = MachineRoot::Root();
  if (!root.empty()) argv.push_back("--root=" + root);
  argv.insert(argv.end(), args.begin(), args.end());
  // For example, Systemctl({"enable"}, "vexgard") with root /srv/m runs: systemctl --root=/srv/m
  // enable vexgard.service.
  argv.push_back(serviceName + ".service");
  return RunCommand(argv);
}

std::string ActiveState(const std::string& serviceName) {
  if (!SystemdRunsMachine()) return "";
  // This needs no --root, because it only runs when SystemdRunsMachine has confirmed that there is
  // no machine root.
  CommandResult r = RunCommand({"systemctl", "show", "-p", "ActiveState", "--value", serviceName + ".service"});
  if (r.status != 0) return "";
  return TrimRight(r.output, "\r\n ");
}

bool Notify(const std::string& state) { return sd_notify(0, state.c_str()) >= 0; }

}  // namespace PalderSoftware::ServiceManager
