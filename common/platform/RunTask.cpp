#include "common/platform/RunTask.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/platform/ErrorText.h"
#include "common/base/PalderException.h"
#include "common/platform/PollWait.h"
#include "common/platform/Win32Errors.h"

namespace PalderSoftware {
namespace {

// How long the group may take to die after SIGKILL before we stop watching.
constexpr DWORD kGroupDeathLimitMs = 5000;

// What the child reports through the close-on-exec pipe when it cannot run
// the program; nothing arrives when exec succeeds.
struct ChildFailure {
  int stage;
  int error;
};
constexpr int kStageWorkingFolder = 1;
constexpr int kStageExec = 2;

// Everything the child needs, made before fork: after it the child calls only
// async-signal-safe functions (plain system calls) and allocates nothing.
struct ChildPlan {
  const char* program;
  char* const* argv;
  const char* folder;
  bool limitCpu;
  rlimit cpuLimit;
  bool limitFileSize;
  rlimit fileSizeLimit;
  pid_t parent;
  struct sigaction defaultAction;
  sigset_t noSignals;
  int reportFd;
  int outputFd;  // standard output and error, or -1 to share the caller's
};

[[noreturn]] void RunChild(const ChildPlan& plan) {
  ::setpgid(0, 0);
  // The child ends with the thread that waits for it: a killed caller leaves
  // nothing writing behind it. A caller that died before this line is seen
  // as a new parent.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != plan.parent) ::_exit(127);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &plan.defaultAction, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &plan.noSignals, nullptr);
  if (plan.limitCpu) ::setrlimit(RLIMIT_CPU, &plan.cpuLimit);
  if (plan.limitFileSize) ::setrlimit(RLIMIT_FSIZE, &plan.fileSizeLimit);
  int devNull = ::open("/dev/null", O_RDONLY);
  if (devNull > 0) {
    ::dup2(devNull, 0);
    ::close(devNull);
  }
  if (plan.outputFd >= 0) {
    ::dup2(plan.outputFd, 1);
    ::dup2(plan.outputFd, 2);
  }
  // Whatever the caller left inheritable stays with the caller.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ChildFailure failure{kStageWorkingFolder, 0};
  if (plan.folder && ::chdir(plan.folder) != 0) {
    failure.error = errno;
  } else {
    ::execv(plan.program, plan.argv);
    failure = ChildFailure{kStageExec, errno};
  }
  [[maybe_unused]] ssize_t sent = ::write(plan.reportFd, &failure, sizeof failure);
  ::_exit(127);
}

std::string ErrorOf(int err) { return SystemDescription(SetLastErrorFromErrno(err)); }

[[noreturn]] void ThrowExecFailure(const std::string& displayText, DWORD code) {
  SetLastError(code);
  throw CPalderException::FormatWithCode(code, "Failed to execute <%s>, error = %s", displayText.c_str(),
                                         SystemDescription(code).c_str());
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The file to exec, found as a shell would find it, but before fork. Answers
// errno's value for a failure.
int ResolveProgram(const std::string& name, std::string& program) {
  if (name.find('/') != std::string::npos) {
    program = name;
  } else {
    const char* pathVariable = std::getenv("PATH");
    std::string search = pathVariable && *pathVariable ? pathVariable : "/usr/local/bin:/usr/bin:/bin";
    int failure = ENOENT;
    size_t start = 0;
    for (;;) {
      size_t end = search.find(':', start);
      std::string folder = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
      errno = 0;
      if (IsExecutableFile(candidate)) {
        program = candidate;
        break;
      }
      if (errno == EACCES) failure = EACCES;
      if (end == std::string::npos) return failure;
      start = end + 1;
    }
  }
  // A working folder must not change which program a relative path names.
  if (program.front() != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return errno;
    program = std::string(cwd) + "/" + program;
    std::free(cwd);
  }
  return 0;
}

bool Reap(pid_t pid, int& status, rusage& usage) {
  for (;;) {
    if (::wait4(pid, &status, 0, &usage) == pid) return true;
    if (errno != EINTR) return false;
  }
}

// True while some process of the group is alive (not a zombie), as /proc
// shows it; true when /proc cannot be read, to stay on the safe side.
bool GroupHasLiveMember(pid_t pgid) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  bool live = false;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::string statPath = std::string("/proc/") + entry->d_name + "/stat";
    int fd = ::open(statPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[512];
    ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (got <= 0) continue;
    buffer[got] = '\0';
    // "pid (name) state ppid pgrp ...": the name may hold anything but the
    // last ")" ends it.
    std::string line(buffer);
    size_t nameEnd = line.rfind(')');
    char state = 0;
    int ppid = 0, group = 0;
    if (nameEnd == std::string::npos ||
        std::sscanf(line.c_str() + nameEnd + 1, " %c %d %d", &state, &ppid, &group) != 3)
      continue;
    if (group == pgid && state != 'Z' && state != 'X') {
      live = true;
      break;
    }
  }
  ::closedir(proc);
  return live;
}

// Kills the group and waits until none of it is alive, reaping the members
// that are our children.
void KillGroup(pid_t pgid) {
  ::kill(-pgid, SIGKILL);
  CWaitDeadline deadline(kGroupDeathLimitMs);
  timespec pause{0, 1000000};
  for (;;) {
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return;
    // Look first, reap after: a member that dies in between is reaped too.
    bool live = GroupHasLiveMember(pgid);
    while (::waitpid(-pgid, nullptr, WNOHANG) > 0) {
    }
    if (!live || deadline.HasPassed()) return;
    ::kill(-pgid, SIGKILL);
    ::nanosleep(&pause, nullptr);
    pause.tv_nsec = std::min(pause.tv_nsec * 2, 32000000L);
  }
}

// For failures after the child started: nothing of it may outlive the call.
void KillAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status;
  rusage usage;
  Reap(pid, status, usage);
  KillGroup(pid);
}

double CpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool NeedsQuotes(const std::string& argument) {
  return argument.empty() || argument.find_first_of(" \t\n\v\f\r\"") != std::string::npos;
}

}  // namespace

std::string CommandLineText(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& argument : argv) {
    if (!line.empty()) line += ' ';
    if (!NeedsQuotes(argument)) {
      line += argument;
      continue;
    }
    line += '"';
    for (char c : argument) {
      if (c == '"') line += '\\';
      line += c;
    }
    line += '"';
  }
  return line;
}

DWORD RunTaskAndWait(const std::vector<std::string>& argv, const std::string& displayText, DWORD timeLimitMs,
                     const std::optional<std::string>& workingFolder, bool /*showWindow*/) {
  return RunTaskWithBudget(argv, displayText, timeLimitMs, timeLimitMs, workingFolder);
}

DWORD RunTaskAndWait(const std::vector<std::string>& argv, DWORD timeLimitMs,
                     const std::optional<std::string>& workingFolder, bool showWindow) {
  return RunTaskAndWait(argv, CommandLineText(argv), timeLimitMs, workingFolder, showWindow);
}

namespace {

// Reads what the child wrote into output (up to the cap; the rest is read and
// dropped). False at the end of the pipe.
bool ReadOutput(int fd, std::string* output, size_t maxOutput) {
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      size_t room = maxOutput - std::min(maxOutput, output->size());
      output->append(buffer, std::min(room, static_cast<size_t>(got)));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && errno == EAGAIN;
  }
}

// Waits for the child's exit, reading its output meanwhile: > 0 exited, 0 the
// deadline passed, -1 failed with errno set.
int WaitForExit(int pidFd, int outputFd, std::string* output, size_t maxOutput, const CWaitDeadline& deadline) {
  pollfd fds[2] = {{pidFd, POLLIN, 0}, {outputFd, POLLIN, 0}};
  nfds_t count = outputFd >= 0 ? 2 : 1;
  for (;;) {
    int ready = PollUntil(fds, count, deadline);
    if (ready <= 0) return ready;
    if (count == 2 && fds[1].revents != 0 && !ReadOutput(outputFd, output, maxOutput)) count = 1;
    if (fds[0].revents != 0) {
      // Whatever is left in the pipe now; a grandchild holding it open does
      // not keep us waiting.
      if (count == 2) ReadOutput(outputFd, output, maxOutput);
      return 1;
    }
  }
}

}  // namespace

DWORD RunTaskWithBudget(const std::vector<std::string>& argv, const std::string& displayText, DWORD wallLimitMs,
                        DWORD cpuBudgetMs, const std::optional<std::string>& workingFolder) {
  return RunTaskCollecting(argv, displayText, wallLimitMs, cpuBudgetMs, workingFolder, nullptr);
}

DWORD RunTaskCapture(const std::vector<std::string>& argv, DWORD timeLimitMs, std::string& output, size_t maxOutput) {
  output.clear();
  return RunTaskCollecting(argv, CommandLineText(argv), timeLimitMs, timeLimitMs, std::nullopt, &output, maxOutput);
}

DWORD RunTaskCollecting(const std::vector<std::string>& argv, const std::string& displayText, DWORD wallLimitMs,
                        DWORD cpuBudgetMs, const std::optional<std::string>& workingFolder, std::string* output,
                        size_t maxOutput, std::uint64_t maxFileBytes) {
  // An argument with a NUL would reach the program cut short.
  auto hasNul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (argv.empty() || argv[0].empty() || std::any_of(argv.begin(), argv.end(), hasNul))
    ThrowExecFailure(displayText, ERROR_INVALID_PARAMETER);
  if (workingFolder && (workingFolder->empty() || hasNul(*workingFolder)))
    ThrowExecFailure(displayText, ERROR_DIRECTORY);

  std::string program;
  if (int err = ResolveProgram(argv[0], program)) ThrowExecFailure(displayText, Win32ErrorFromErrno(err));
  std::vector<char*> args;
  for (const std::string& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
  args.push_back(nullptr);

  ChildPlan plan{};
  plan.program = program.c_str();
  plan.argv = args.data();
  plan.folder = workingFolder ? workingFolder->c_str() : nullptr;
  plan.limitCpu = cpuBudgetMs != INFINITE;
  rlim_t budgetSeconds = std::max<rlim_t>(1, (static_cast<rlim_t>(cpuBudgetMs) + 999) / 1000);
  rlimit current{};
  ::getrlimit(RLIMIT_CPU, &current);
  plan.cpuLimit.rlim_cur = budgetSeconds;
  plan.cpuLimit.rlim_max = budgetSeconds + 1;
  if (current.rlim_max != RLIM_INFINITY) {
    plan.cpuLimit.rlim_cur = std::min(plan.cpuLimit.rlim_cur, current.rlim_max);
    plan.cpuLimit.rlim_max = std::min(plan.cpuLimit.rlim_max, current.rlim_max);
  }
  plan.limitFileSize = maxFileBytes != 0;
  plan.fileSizeLimit.rlim_cur = plan.fileSizeLimit.rlim_max = static_cast<rlim_t>(maxFileBytes);
  plan.parent = ::getpid();
  plan.defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&plan.defaultAction.sa_mask);
  sigemptyset(&plan.noSignals);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw CPalderException("RunTaskAndWait:pipe Error - " + ErrorOf(errno));
  plan.reportFd = report[1];
  int captured[2] = {-1, -1};
  if (output && ::pipe2(captured, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw CPalderException("RunTaskAndWait:pipe Error - " + ErrorOf(err));
  }
  if (output) ::fcntl(captured[0], F_SETFL, O_NONBLOCK);
  plan.outputFd = captured[1];
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    for (int fd : {report[0], report[1], captured[0], captured[1]})
      if (fd >= 0) ::close(fd);
    throw CPalderException("RunTaskAndWait:fork Error - " + ErrorOf(err));
  }
  if (pid == 0) RunChild(plan);

  // Both sides set the group, so it exists whichever runs first.
  ::setpgid(pid, pid);
  ::close(report[1]);
  if (captured[1] >= 0) ::close(captured[1]);
  // The read end of the output pipe, closed on every way out.
  struct OutputEnd {
    int fd;
    ~OutputEnd() {
      if (fd >= 0) ::close(fd);
    }
  } outputEnd{captured[0]};
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status;
    rusage usage;
    Reap(pid, status, usage);
    ThrowExecFailure(displayText, failure.stage == kStageWorkingFolder ? ERROR_DIRECTORY
                                                                        : Win32ErrorFromErrno(failure.error));
  }

  int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidFd < 0) {
    int err = errno;
    KillAndReap(pid);
    throw CPalderException("RunTaskAndWait:pidfd_open Error - " + ErrorOf(err));
  }
  int ready = WaitForExit(pidFd, outputEnd.fd, output, maxOutput, CWaitDeadline(wallLimitMs));
  int pollError = errno;
  ::close(pidFd);
  if (ready < 0) {
    KillAndReap(pid);
    throw CPalderException("Wait for command - " + ErrorOf(pollError));
  }
  const bool timedOut = ready == 0;
  if (timedOut) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  rusage usage{};
  if (!Reap(pid, status, usage)) {
    int err = errno;
    KillGroup(pid);
    throw CPalderException("GetExitCode Error - " + ErrorOf(err));
  }
  // SIGXCPU is the budget's; SIGKILL is the budget's hard limit when the
  // child had used the budget (and the kill was not ours).
  const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  const bool runAway = plan.limitCpu && (signal == SIGXCPU || (signal == SIGKILL && !timedOut &&
                                                               CpuSeconds(usage) >= plan.cpuLimit.rlim_cur));
  if (runAway || timedOut) KillGroup(pid);
  if (runAway) {
    throw CPalderException::FormatWithCode(ERROR_NOT_ENOUGH_QUOTA, "Run away process <%s> terminated after %u cpu millisecs",
                                           displayText.c_str(), static_cast<unsigned>(cpuBudgetMs));
  }
  if (timedOut) {
    throw CPalderException::FormatWithCode(WAIT_TIMEOUT_CODE, "Timed out waiting for <%s> after %u millisecs",
                                           displayText.c_str(), static_cast<unsigned>(wallLimitMs));
  }
  if (signal != 0) return 128 + static_cast<DWORD>(signal);
  return static_cast<DWORD>(WEXITSTATUS(status));
}

}  // namespace PalderSoftware
