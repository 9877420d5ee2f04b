/*
 * Runs a program to completion and returns its exit status with stdout and stderr captured
 * separately. Run forks, optionally switches the child to another group and user, and execs; the
 * parent reads both pipes with poll until each reaches end of file and only then reaps the child.
 * ToolPath builds a path from VEXGARD_TEST_TOOLS and throws when it is unset.
 */
#include "support/RunTool.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace VexgardTest {

std::string ToolPath(const std::string& name) {
  const char* dir = std::getenv("VEXGARD_TEST_TOOLS");
  if (!dir) throw std::runtime_error("VEXGARD_TEST_TOOLS is not set; run the tests through ctest");
  return std::string(dir) + "/" + name;
}

namespace {

ToolResult Run(int uid, int gid, const std::string& executable, const std::vector<std::string>& args) {
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the executed program; dup2 gives fds 1 and 2 without that
  // flag, so only those survive execv.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Supplementary groups are cleared and the group set before setuid, because after giving up
    // root the process could no longer change its groups; failures here exit with 126, apart from
    // 127 for a failed execv.
    if (gid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(gid)) != 0)) ::_exit(126);
    if (uid >= 0 && ::setuid(static_cast<uid_t>(uid)) != 0) ::_exit(126);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(executable.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ToolResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  // Both pipes are drained together, so a child that fills one pipe is not stalled while the other
  // is read; a read of zero or an error closes that end and sets its fd to -1, which poll then
  // ignores.
  while (open > 0) {
    ::poll(fds, 2, -1);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The same mapping as ChildProcess, e.g. a child killed by SIGTERM (15) gives 143.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace

ToolResult RunTool(const std::string& executable, const std::vector<std::string>& args) {
  return Run(-1, -1, executable, args);
}

// Run treats -1 as keeping the current ids, so RunTool passes -1 and this casts the real ids to
// int.
ToolResult RunToolAs(unsigned uid, unsigned gid, const std::string& executable, const std::vector<std::string>& args) {
  return Run(static_cast<int>(uid), static_cast<int>(gid), executable, args);
}

}  // namespace VexgardTest
