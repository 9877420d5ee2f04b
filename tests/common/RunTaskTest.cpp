/*
 * Tests the helpers that start a program from an argument vector and wait for it. RunTaskAndWait
 * applies a wall-clock timeout, RunTaskWithBudget adds a CPU budget, and CommandLineText renders a
 * vector as text. A normal exit passes its code through, and a death by signal reports 128 plus
 * the signal number. Start failures, time-outs and run-aways come back as ExceptionBase messages,
 * which FailureOf captures. The fixture makes this process a child subreaper so that GroupIsGone
 * can check that a killed group left nothing behind.
 */
#include "common/platform/RunTask.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/ExceptionBase.h"
#include "common/platform/WaitConstants.h"
#include "support/TempRoot.h"

using namespace PalderSoftware;
using VexgardTest::ReadFile;
using VexgardTest::TempRoot;
using VexgardTest::WriteFile;

namespace {

class RunTask : public ::testing::Test {
 protected:
  // Orphans of a killed group come back to this process, so the call can
  // reap them, and "no process of the group left" is exact.
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  static std::vector<std::string> Shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

  static std::string FailureOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const ExceptionBase& e) {
      return e.Message();
    }
    return "(no exception)";
  }

  // kill with a negative pid and signal 0 probes the whole group; ESRCH means no member is left.
  static bool GroupIsGone(pid_t pgid) { return ::kill(-pgid, 0) == -1 && errno == ESRCH; }

  TempRoot m_root;
};

TEST(CommandLineText, QuotesWhatNeedsQuoting) {
  // Arguments with spaces, tabs or quotes, and empty ones, are wrapped in double quotes. Inner
  // quotes get a backslash, and an empty vector gives empty text.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"/opt/vexgard/7za", "x", "-y"}, "/opt/vexgard/7za x -y"},
      {{"7za", "-o/tmp/with space"}, "7za \"-o/tmp/with space\""},
      {{"a", ""}, "a \"\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"tab\there"}, "\"tab\there\""},
      {{}, ""},
  };
  for (const auto& [argv, text] : cases) EXPECT_EQ(CommandLineText(argv), text);
}

TEST_F(RunTask, ExitCodesPassThrough) {
  const std::pair<const char*, DWORD> cases[] = {
      {"exit 0", 0},
      {"exit 42", 42},
      {"kill -TERM $$", 128 + SIGTERM},
      // A SIGKILL that is not the CPU budget's is just a signal.
      {"kill -KILL $$", 128 + SIGKILL},
  };
  // For example, SIGTERM, 15, gives 143.
  for (const auto& [script, code] : cases) {
    EXPECT_EQ(RunTaskAndWait(Shell(script), 5000), code) << script;
  }
  EXPECT_EQ(RunTaskAndWait(Shell("exit 3"), INFINITE), 3u);
}

TEST_F(RunTask, ArgumentsReachTheChildLiterally) {
  const std::string tricky = "a b \"c\" 'd' $(touch dollar) `touch tick` ; touch semi * \\ $HOME";
  const std::string out = m_root / "out.txt";
  // The tricky text reaches the inner shell only as $1, so the shell never parses it as code, and
  // no file named in it is created.
  std::vector<std::string> argv = {"/bin/sh", "-c", "printf %s \"$1\" > \"$2\"", "sh", tricky, out};
  EXPECT_EQ(RunTaskAndWait(argv, "printer", 5000, m_root.Path(), false), 0u);
  EXPECT_EQ(ReadFile(out), tricky);
  for (const char* name : {"dollar", "tick", "semi"}) EXPECT_FALSE(std::filesystem::exists(m_root / name)) << name;
}

TEST_F(RunTask, ChildRunsInTheWorkingFolderWithACleanStart) {
  // The program's own path is found on PATH and does not move with the folder.
  EXPECT_EQ(RunTaskAndWait({"sh", "-c", "pwd > here"}, 5000, m_root.Path()), 0u);
  EXPECT_EQ(ReadFile(m_root / "here"), std::filesystem::canonical(m_root.Path()).string() + "\n");

  // A descriptor the caller left inheritable does not reach the child, and
  // stdin is /dev/null.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // The script succeeds only if the caller's descriptor number is not open in the child and
  // descriptor 0 links to /dev/null.
  std::string script = "test ! -e /proc/self/fd/" + std::to_string(leaked) + " && test \"$(readlink /proc/self/fd/0)\" = /dev/null";
  EXPECT_EQ(RunTaskAndWait(Shell(script), 5000), 0u);
  ::close(leaked);

  // Signals the caller ignores or blocks are the child's defaults again: a
  // shell cannot undo an ignored SIGPIPE itself, so this exit code shows it.
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t blockTerm, previousMask;
  sigemptyset(&blockTerm);
  sigaddset(&blockTerm, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blockTerm, &previousMask);
  EXPECT_EQ(RunTaskAndWait(Shell("kill -PIPE $$; exit 0"), 5000), 128u + SIGPIPE);
  // SIGTERM is blocked in the caller. If the child kept that mask, the signal would stay pending
  // and the shell would exit 0.
  EXPECT_EQ(RunTaskAndWait(Shell("kill -TERM $$; exit 0"), 5000), 128u + SIGTERM);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(RunTask, StartFailures) {
  const std::string notExecutable = WriteFile(m_root / "data.txt", "x");
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> folder;
    std::string error;
  };
  // A missing absolute path and a name not found on PATH both give the file-not-found text. A file
  // without execute permission gives access denied, and a missing folder gives an invalid
  // directory name. An empty vector or an argument with a NUL gives an incorrect parameter.
  const Case cases[] = {
      {{"/nonexistent/program"}, std::nullopt, "The system cannot find the file specified."},
      {{"vexgard-no-such-program"}, std::nullopt, "The system cannot find the file specified."},
      {{notExecutable}, std::nullopt, "Access is denied."},
      {{"/bin/true"}, m_root / "no-such-folder", "The directory name is invalid."},
      {{}, std::nullopt, "The parameter is incorrect."},
      {{"/bin/echo", std::string("cut\0short", 9)}, std::nullopt, "The parameter is incorrect."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailureOf([&] { RunTaskAndWait(c.argv, "the task", 5000, c.folder, false); }),
              "Failed to execute <the task>, error = " + c.error);
  }
}

TEST_F(RunTask, TimeOutKillsTheWholeGroup) {
  const std::string pidFile = m_root / "pid";
  auto start = std::chrono::steady_clock::now();
  // The shell's pid is read back as the group id, so the shell leads its own group, and the
  // background sleep is in that group too.
  EXPECT_EQ(FailureOf([&] {
              RunTaskAndWait(Shell("echo $$ > " + pidFile + "; sleep 30 & sleep 30"), "sleeper", 300, std::nullopt,
                             false);
            }),
            "Timed out waiting for <sleeper> after 300 millisecs");
  // This is well under the 30-second sleeps, so the kill did not wait for them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  pid_t pgid = std::stoi(ReadFile(pidFile));
  EXPECT_TRUE(GroupIsGone(pgid));
}

TEST_F(RunTask, CpuBudgetEndsARunAwayAndItsGroup) {
  const std::string pidFile = m_root / "pid";
  // The 20000 is the wall-clock limit and 1000 is the CPU budget the message names; the spinning
  // loop reaches the budget first.
  EXPECT_EQ(FailureOf([&] {
              RunTaskWithBudget(Shell("echo $$ > " + pidFile + "; sleep 30 & while :; do :; done"), "spinner", 20000,
                                1000, std::nullopt);
            }),
            "Run away process <spinner> terminated after 1000 cpu millisecs");
  pid_t pgid = std::stoi(ReadFile(pidFile));
  EXPECT_TRUE(GroupIsGone(pgid));
}

TEST_F(RunTask, ChildThatIgnoresTheBudgetSignalIsStillARunAway) {
  // SIGXCPU is ignored, so the hard limit's SIGKILL ends it a second later.
  EXPECT_EQ(FailureOf([&] {
              RunTaskWithBudget(Shell("trap '' XCPU; while :; do :; done"), "stubborn", 20000, 1000, std::nullopt);
            }),
            "Run away process <stubborn> terminated after 1000 cpu millisecs");
}

}  // namespace
