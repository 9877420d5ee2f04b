/*
 * Starts a program in a forked child whose standard output and error go to a fresh temporary file
 * and whose standard input comes from /dev/null, then tracks its end by polling. Running reaps the
 * child without blocking and caches the result in m_status, which Wait and the destructor rely on;
 * once m_status is set, no further waitpid is made. Output reads the file at any time, and the
 * destructor kills a child still running before it removes the file.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/TempRoot.h"

namespace VexgardTest {

ChildProcess::ChildProcess(const std::string& executable, const std::vector<std::string>& args,
                           const std::vector<std::string>& environment) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vexgard-child-XXXXXX").string();
  int fd = ::mkstemp(pattern.data());
  m_outputPath = pattern;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // In the child, fd replaces both stdout and stderr, and the environment entries are added with
  // putenv before execv, so they reach only the new program; if execv returns, the child exits
  // with 127.
  m_pid = ::fork();
  if (m_pid == 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    for (const auto& assignment : environment) ::putenv(const_cast<char*>(assignment.c_str()));
    ::execv(executable.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fd);
}

ChildProcess::~ChildProcess() {
  if (Running()) {
    ::kill(m_pid, SIGKILL);
    Wait();
  }
  ::unlink(m_outputPath.c_str());
}

void ChildProcess::Signal(int signal) const { ::kill(m_pid, signal); }

bool ChildProcess::Running() {
  if (m_status >= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(m_pid, &status, WNOHANG);
  if (r == m_pid) {
    // A normal exit yields its code and a death by signal yields 128 plus the signal, e.g. SIGKILL
    // (9) gives 137.
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  // Zero means the child is still running; -1 from waitpid counts as not running while m_status
  // stays -1.
  return r == 0;
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  // The result of WaitUntil is ignored: when the limit passes, m_status is still -1 and that is
  // what is returned.
  WaitUntil([this] { return !Running(); }, limit);
  return m_status;
}

std::string ChildProcess::Output() const { return ReadFile(m_outputPath); }

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace VexgardTest
