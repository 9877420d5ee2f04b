/*
 * Runs CRegistryKey from several processes and threads against one registry store. It checks that
 * no reader sees a partly written string, that a process unable to write the database can still
 * read it, and that a writer killed mid-write leaves the store readable and writable. Spawn forks
 * a child whose body's return value becomes its exit status, and ExitStatus turns that back into a
 * number the test compares. Payload and Consistent make any torn value show. The fixture seeds
 * Payload(0) under the product key before each test.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "common/registry/RegKeyException.h"
#include "common/registry/RegistryKey.h"
#include "support/TempRoot.h"

using namespace PalderSoftware;
using Clock = std::chrono::steady_clock;

namespace {

const std::wstring kKey = L"SOFTWARE\\Quarrix\\Vexgard";

// A value whose letter is fixed by its length, so that a torn value shows.
std::wstring Payload(unsigned i) {
  // Example: i = 1 gives 40 + 7919 % 5000 = 2959 characters, all 'a' + 2959 % 26, that is 'v'.
  // Lengths range from 40 to 5039.
  size_t length = 40 + (i * 7919u) % 5000u;
  return std::wstring(length, static_cast<wchar_t>(L'a' + length % 26));
}

bool Consistent(const std::wstring& value) {
  // An empty read fails too. Every character must be the letter its length dictates, so a value
  // mixing two writes fails.
  if (value.empty()) return false;
  wchar_t expected = static_cast<wchar_t>(L'a' + value.size() % 26);
  for (wchar_t c : value)
    if (c != expected) return false;
  return true;
}

// Runs body in a child process; its return value is the exit status.
pid_t Spawn(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // A child ends with _exit, which skips the exit handlers and static destructors copied from
    // the parent. An ExceptionBase is printed and gives 4; any other exception gives 5.
    int status = 3;
    try {
      status = body();
    } catch (const ExceptionBase& e) {
      std::fprintf(stderr, "child %d: %s\n", static_cast<int>(::getpid()), e.Message().c_str());
      status = 4;
    } catch (...) {
      status = 5;
    }
    ::_exit(status);
  }
  return pid;
}

int ExitStatus(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal reports 100 plus the signal number, which keeps it apart from the
  // small codes the bodies return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

class RegistryProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    CRegistryKey key;
    key.Create(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS);
    key.SetString(L"Payload", Payload(0));
  }
  VexgardTest::TempRoot m_root;
};

TEST_F(RegistryProcesses, ReadersNeverSeeAHalfWrittenValue) {
  // The writer makes a fixed number of writes and then leaves a mark; the
  // readers read until they see the mark, so the test does not depend on how
  // fast a sanitizer build runs.
  std::string done = m_root / "writer-done";
  auto deadline = Clock::now() + std::chrono::seconds(60);
  pid_t writer = Spawn([&] {
    CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, kKey, KEY_READ | KEY_WRITE);
    for (unsigned i = 1; i <= 200; ++i) key.SetString(L"Payload", Payload(i));
    VexgardTest::WriteFile(done, "");
    return 0;
  });
  std::vector<pid_t> readers;
  for (int r = 0; r < 3; ++r) {
    readers.push_back(Spawn([&] {
      int reads = 0;
      // The mark is checked before each read, so every reader makes one more read after the writer
      // has finished. The deadline ends the loop if the mark never comes.
      for (bool last = false; !last && Clock::now() < deadline;) {
        last = ::access(done.c_str(), F_OK) == 0;
        // The plug-in's pattern: open, read, close.
        CRegistryKey key;
        key.Open(HKEY_LOCAL_MACHINE, kKey, KEY_READ);
        std::wstring value;
        key.QueryString(L"Payload", value);
        // Exit codes: 1 for a torn value, 2 if no read happened before the deadline.
        if (!Consistent(value)) return 1;
        ++reads;
      }
      return reads > 0 ? 0 : 2;
    }));
  }
  EXPECT_EQ(ExitStatus(writer), 0);
  for (pid_t reader : readers) EXPECT_EQ(ExitStatus(reader), 0);
}

TEST_F(RegistryProcesses, ReaderWithoutWritePermissionReads) {
  std::string db = m_root / "var/lib/vexgard/registry.db";
  pid_t reader = Spawn([&] {
    if (::getuid() == 0) {
      // Root passes every permission check; read as an ordinary user instead.
      ::chmod(m_root.Path().c_str(), 0755);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
    } else {
      ::chmod(db.c_str(), 0444);
      ::chmod((m_root / "var/lib/vexgard").c_str(), 0555);
    }
    // If the database were still writable, the check below would show nothing, so that case exits
    // 11, just as a failed switch of user and group exits 10.
    if (::access(db.c_str(), W_OK) == 0) return 11;
    CRegistryKey key;
    // Asking for write access still opens and reads; only the write itself is refused, with code
    // 5.
    key.Open(HKEY_LOCAL_MACHINE, kKey, KEY_READ | KEY_WRITE);
    std::wstring value;
    key.QueryString(L"Payload", value);
    if (value != Payload(0)) return 1;
    try {
      key.SetString(L"Payload", L"changed");
      return 2;
    } catch (const CRegKeyException& e) {
      return e.Code() == 5 ? 0 : 3;
    }
  });
  EXPECT_EQ(ExitStatus(reader), 0);
}

TEST_F(RegistryProcesses, WriterKilledMidWorkLeavesAReadableDatabase) {
  for (int delayMs : {30, 120, 400}) {
    pid_t writer = Spawn([&] {
      CRegistryKey key;
      key.Open(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS);
      for (unsigned i = 1;; ++i) {
        key.SetString(L"Payload", Payload(i));
        // Besides Payload, the loop rewrites fifty more values, Value0 to Value49.
        key.SetString(L"Value" + std::to_wstring(i % 50), Payload(i + 1));
      }
      return 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ::kill(writer, SIGKILL);
    EXPECT_EQ(ExitStatus(writer), 100 + SIGKILL);

    CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS);
    std::wstring value;
    key.QueryString(L"Payload", value);
    EXPECT_TRUE(Consistent(value)) << "after " << delayMs << " ms";
    for (int v = 0; v < 50; ++v) {
      // With a default given, QueryString returns false for a value the writer never reached, so
      // only stored values are checked.
      if (key.QueryString(L"Value" + std::to_wstring(v), value, L"x")) {
        EXPECT_TRUE(Consistent(value)) << "Value" << v;
      }
    }
    key.SetString(L"Payload", Payload(7));
    key.QueryString(L"Payload", value);
    EXPECT_EQ(value, Payload(7));
  }
}

TEST_F(RegistryProcesses, ThreadsShareTheConnection) {
  std::vector<std::thread> threads;
  std::atomic<int> torn{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (unsigned i = 0; i < 100; ++i) {
        CRegistryKey key;
        key.Open(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS);
        // Even threads write payloads distinct from each other, and odd threads read. Each
        // iteration opens its own key.
        if (t % 2 == 0) {
          key.SetString(L"Payload", Payload(i * 4 + static_cast<unsigned>(t)));
        } else {
          std::wstring value;
          key.QueryString(L"Payload", value);
          if (!Consistent(value)) ++torn;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
