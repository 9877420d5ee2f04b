/*
 * Gives the product what it needs to run as a systemd service: run a command and capture its
 * output, write unit files by atomic replacement, call systemctl, read a unit's ActiveState and
 * send readiness notifications. A non-empty MachineRoot::Root() means an alternate root is being
 * worked on. Systemctl then passes --root, the unit carries VEXGARD_ROOT, and ActiveState answers
 * empty because SystemdRunsMachine is false.
 */
#include "common/ServiceManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/EnsureDirectory.h"
#include "common/MachineRoot.h"

namespace PalderSoftware::ServiceManager {

// Stdout and stderr share one pipe, so the output is interleaved. The status is the exit code, or
// 128 plus the signal number (SIGKILL gives 137). A child whose exec fails exits with 127.
CommandResult RunCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  if (argv.empty()) return result;
  int pipeFds[2];
  // O_CLOEXEC closes the original pipe ends at exec. The copies dup2 makes on 1 and 2 do not
  // inherit the flag, so only the child's stdout and stderr hold the write end.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  std::vector<char*> args;
  // The argument array is built before fork, so the child does nothing but dup2, execvp and _exit.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return result;
  }
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  char buffer[4096];
  ssize_t n;
  // Read returns 0 only once every write end is closed. That is why the parent closes its own copy
  // first; otherwise this loop would never end.
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  // Retried on EINTR so that the child is always reaped and the status is real.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

bool SystemdRunsMachine() { return sd_booted() > 0 && MachineRoot::Root().empty(); }

std::string UnitPath(const std::string& serviceName) {
  return MachineRoot::UnitFolder() + "/" + serviceName + ".service";
}

// Escapes a path for ExecStart and Environment values. Backslash and double quote get a backslash,
// % is doubled so it is not read as a specifier, and $ is doubled so it is not expanded. For
// example, /opt/a%b becomes "/opt/a%%b".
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
  std::string text = "[Unit]\nDescription=" + description +
                     "\n\n[Service]\nType=notify\nExecStart=" + QuoteExecPath(executable) + "\n";
  std::string root = MachineRoot::Root();
  if (!root.empty()) text += "Environment=" + QuoteExecPath("VEXGARD_ROOT=" + root) + "\n";
  text += "\n[Install]\nWantedBy=multi-user.target\n";

  std::string path = UnitPath(serviceName);
  std::string temporary = path + ".new";
  // The unit is written beside its final name and renamed into place, so readers see either the
  // old file or the complete new one.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // errno is saved before close can change it. When the write succeeded but the rename failed, the
  // rename's errno is kept instead. Callers therefore get the first cause after the temporary file
  // is unlinked.
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(temporary.c_str());
    errno = err;
    return false;
  }
  return true;
}

// The unit name always goes last, after the caller's arguments and the optional --root.
CommandResult Systemctl(const std::vector<std::string>& args, const std::string& serviceName) {
  std::vector<std::string> argv = {"systemctl"};
  std::string root = MachineRoot::Root();
  if (!root.empty()) argv.push_back("--root=" + root);
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(serviceName + ".service");
  return RunCommand(argv);
}

std::string ActiveState(const std::string& serviceName) {
  if (!SystemdRunsMachine()) return "";
  // No --root is passed, since this only runs when the root is empty.
  CommandResult r = RunCommand({"systemctl", "show", "-p", "ActiveState", "--value", serviceName + ".service"});
  if (r.status != 0) return "";
  while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == ' ')) r.output.pop_back();
  return r.output;
}

// sd_notify returns 0 when no notification socket is set, so outside systemd this still answers
// true.
bool Notify(const std::string& state) { return sd_notify(0, state.c_str()) >= 0; }

}  // namespace PalderSoftware::ServiceManager
