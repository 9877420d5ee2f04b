#pragma once
// Running an external program and waiting for it under a wall-clock time limit
// and a CPU budget.
//
// The program is argv[0], searched on PATH when it holds no "/" (a relative
// path is taken from the caller's current folder), started with argv as it is:
// never through a shell. The child runs in its own process group, in the
// working folder when one is given, with stdin on /dev/null, stdout and stderr
// shared with the caller, no other descriptor of the caller, default signal
// handling, killed when the calling thread ends (PR_SET_PDEATHSIG), and the
// CPU budget as its RLIMIT_CPU (whole seconds, rounded up:
// SIGXCPU at the budget, SIGKILL one second later). INFINITE sets no budget
// and no wall-clock limit. The show-window flag has no meaning here.
//
// Answers the child's exit code; a child ended by a signal other than its
// budget's answers 128 + the signal number. Throws CPalderException, whose
// error texts are SystemDescription() of the Win32 code of the failure:
//   "Failed to execute <text>, error = ..."  (not found, not executable, bad
//                                             working folder, empty argv)
//   "Run away process <text> terminated after N cpu millisecs"
//   "Timed out waiting for <text> after N millisecs"
//   "RunTaskAndWait:pipe Error - ...", "RunTaskAndWait:fork Error - ...",
//   "RunTaskAndWait:pidfd_open Error - ...", "Wait for command - ...",
//   "GetExitCode Error - ..."
// After a run-away or a time-out the whole process group has been killed and
// no process of it is alive when the call returns; those that are the caller's
// children (its own child, and orphans when the caller is a child subreaper,
// PR_SET_CHILD_SUBREAPER) are reaped as well. After a normal exit, processes
// the child left running in its group are left alone.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/base/Win32Types.h"

namespace PalderSoftware {

// The arguments as one line for messages: an argument that is empty or holds
// blanks or double quotes is put in double quotes, its quotes written \".
std::string CommandLineText(const std::vector<std::string>& argv);

// The wall-clock limit and the CPU budget are both timeLimitMs.
DWORD RunTaskAndWait(const std::vector<std::string>& argv, const std::string& displayText, DWORD timeLimitMs,
                     const std::optional<std::string>& workingFolder, bool showWindow);
// The same, shown in messages as CommandLineText(argv).
DWORD RunTaskAndWait(const std::vector<std::string>& argv, DWORD timeLimitMs,
                     const std::optional<std::string>& workingFolder = std::nullopt, bool showWindow = false);

// With a CPU budget of its own.
DWORD RunTaskWithBudget(const std::vector<std::string>& argv, const std::string& displayText, DWORD wallLimitMs,
                        DWORD cpuBudgetMs, const std::optional<std::string>& workingFolder);

// The child's standard output and error collected into output instead of
// shared with the caller; at most maxOutput bytes are kept (the rest is read
// and dropped). Output that processes left behind in the group write after
// the child exited is not waited for.
constexpr size_t kDefaultMaxOutput = 16 * 1024 * 1024;
DWORD RunTaskCapture(const std::vector<std::string>& argv, DWORD timeLimitMs, std::string& output,
                     size_t maxOutput = kDefaultMaxOutput);

// Every form above is this one: output null shares the caller's. A
// maxFileBytes other than 0 is the child's RLIMIT_FSIZE: a write past it
// ends the child with SIGXFSZ (answered as 128 + SIGXFSZ).
DWORD RunTaskCollecting(const std::vector<std::string>& argv, const std::string& displayText, DWORD wallLimitMs,
                        DWORD cpuBudgetMs, const std::optional<std::string>& workingFolder, std::string* output,
                        size_t maxOutput = kDefaultMaxOutput, std::uint64_t maxFileBytes = 0);

}  // namespace PalderSoftware
