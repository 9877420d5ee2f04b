/*
 * Exercises CSimpleFile, a file wrapper with Win32-style calls, on real files under a temporary
 * folder that each test builds for itself. Failures reach the tests in one of two ways: as a false
 * return with GetLastError set, or as a thrown CSimpleFileEx whose message is the operation's name
 * plus the system's error text, which MessageOf captures. The sharing and retry tests keep a
 * holder open with share mode 0. They pass a FakeClock so the waits the class asks for can be read
 * back. The descriptor test checks which of attach, detach and destruction closes a POSIX file
 * descriptor.
 */
#include "common/files/SimpleFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "common/files/SimpleFileEx.h"
#include "common/text/StringConversion.h"
#include "common/platform/Win32Errors.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"

using namespace PalderSoftware;
using VexgardTest::FakeClock;
using VexgardTest::ReadFile;
using VexgardTest::TempRoot;
using VexgardTest::WriteFile;

namespace {

// Runs the action and returns the message of the CSimpleFileEx it throws, or "(no exception)" so
// that a missing throw shows as a mismatched string rather than an aborted test; other exception
// types propagate.
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const CSimpleFileEx& e) {
    return e.Message();
  }
  return "(no exception)";
}

TEST(SimpleFile, ReadWriteSeekAndTruncate) {
  TempRoot root;
  CSimpleFile file;
  ASSERT_TRUE(file.Create(root / "data.bin", 0));
  EXPECT_TRUE(file.IsOpen());
  EXPECT_FALSE(file.IsFailed());
  EXPECT_EQ(file.Write("hello world", 11), 11u);
  EXPECT_EQ(file.GetLength(), 11u);
  EXPECT_EQ(file.GetPosition(), 11u);
  // Seek returns the new position: the end, 11, minus 5 gives 6, so the Read below asks for 16
  // bytes but gets only the 5 that are left.
  EXPECT_EQ(file.Seek(-5, FILE_END), 6u);
  char buffer[16] = {};
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 5u);
  EXPECT_EQ(std::string(buffer, 5), "world");
  // After reading to 11, moving back 6 lands on 5, and SetEndOfFile cuts the file there, leaving
  // "hello".
  EXPECT_EQ(file.Seek(-6, FILE_CURRENT), 5u);
  EXPECT_TRUE(file.SetEndOfFile());
  EXPECT_EQ(file.GetLength(), 5u);
  EXPECT_EQ(file.SeekToBegin(), 0u);
  file.ReadExact(buffer, 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  // At end of file ReadExact throws instead of returning short, reporting both the count it got
  // (0) and the count asked for.
  EXPECT_EQ(MessageOf([&] { file.ReadExact(buffer, 3); }), "ReadExact: read only 0 bytes requested 3");
  EXPECT_EQ(MessageOf([&] { file.Seek(-1, FILE_BEGIN); }),
            "Seek: An attempt was made to move the file pointer before the beginning of the file.");
  // Origin 7 is none of FILE_BEGIN, FILE_CURRENT or FILE_END, so it is rejected as a bad
  // parameter.
  EXPECT_EQ(MessageOf([&] { file.Seek(0, 7); }), "Seek: The parameter is incorrect.");
  EXPECT_TRUE(file.Close());
  // Close succeeds and the object then counts as failed, while the bytes written stay on disk.
  EXPECT_TRUE(file.IsFailed());
  EXPECT_EQ(ReadFile(root / "data.bin"), "hello");
}

// A default-constructed object holds no handle, so every operation throws with its own name as the
// prefix and also leaves ERROR_INVALID_HANDLE as the last error.
TEST(SimpleFile, ClosedFileOperationsThrowWithTheirPrefix) {
  CSimpleFile file;
  char byte = 0;
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"GetLength: ", [&] { file.GetLength(); }},
      {"GetPosition: ", [&] { file.GetPosition(); }},
      {"Seek: ", [&] { file.Seek(0, FILE_BEGIN); }},
      {"SetEndOfFile: ", [&] { file.SetEndOfFile(); }},
      {"Read: ", [&] { file.Read(&byte, 1); }},
      {"Write: ", [&] { file.Write(&byte, 1); }},
  };
  for (const auto& [prefix, action] : cases) {
    EXPECT_EQ(MessageOf(action), std::string(prefix) + "The handle is invalid.");
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << prefix;
  }
  // Closing an object that never opened still returns true.
  EXPECT_TRUE(file.Close());
}

TEST(SimpleFile, OpeningConstructorThrowsWithThePath) {
  TempRoot root;
  const std::string missing = root / "missing.txt";
  try {
    // The opening constructor throws instead of returning false, and its message carries the path
    // and the error code.
    CSimpleFile file(missing);
    ADD_FAILURE() << "no exception";
  } catch (const CSimpleFileEx& e) {
    EXPECT_EQ(e.Message(), "CSimpleFile: " + missing + " - The system cannot find the file specified.");
    EXPECT_EQ(e.Code(), ERROR_FILE_NOT_FOUND);
  }
  WriteFile(root / "present.txt", "abc");
  // The wide-path constructor opens for reading only, so the later Write is denied.
  CSimpleFile file(Utf8ToWide(root / "present.txt"));
  char buffer[3];
  file.ReadExact(buffer, 3);
  // Opened for reading only.
  EXPECT_EQ(MessageOf([&] { file.Write("x", 1); }), "Write: Access is denied.");
}

TEST(SimpleFile, Dispositions) {
  TempRoot root;
  const std::string path = root / "file.txt";
  CSimpleFile file;
  // OpenExisting on a missing path returns false and leaves the object failed.
  EXPECT_FALSE(file.OpenExisting(path, GENERIC_READ, FILE_SHARE_READ));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(file.IsFailed());

  ASSERT_TRUE(file.Open(path, GENERIC_WRITE, 0, OPEN_ALWAYS, 0));
  file.Write("content", 7);
  file.Close();
  // Create refuses an existing file with ERROR_FILE_EXISTS; OPEN_ALWAYS then opens it without
  // truncating, so the 7 bytes remain.
  EXPECT_FALSE(file.Create(path, 0));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  ASSERT_TRUE(file.Open(path, GENERIC_READ, 0, OPEN_ALWAYS, 0));
  EXPECT_EQ(file.GetLength(), 7u);

  // TRUNCATE_EXISTING without write access is refused as a bad parameter, as is the unknown
  // disposition 9, and neither changes the content.
  EXPECT_FALSE(file.Open(path, GENERIC_READ, 0, TRUNCATE_EXISTING, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(file.Open(path, GENERIC_READ, 0, 9, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ReadFile(path), "content");

  // With write access truncation empties the file; CREATE_ALWAYS empties it again even when only
  // read access is asked, and Open succeeds on an object that is already open.
  ASSERT_TRUE(file.Open(path, GENERIC_READ | GENERIC_WRITE, 0, TRUNCATE_EXISTING, 0));
  EXPECT_EQ(file.GetLength(), 0u);
  file.Write("again", 5);
  ASSERT_TRUE(file.Open(path, GENERIC_READ, 0, CREATE_ALWAYS, 0));
  EXPECT_EQ(file.GetLength(), 0u);

  // Folders are not files.
  EXPECT_FALSE(file.Open(root.Path(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(SimpleFile, ShareModesDecideWhoMayOpen) {
  TempRoot root;
  const std::string path = WriteFile(root / "shared.txt", "x");
  struct Case {
    DWORD first, second;
    bool secondOpens;
  };
  const Case cases[] = {
      {0, 0, false},
      {0, FILE_SHARE_READ, false},
      {FILE_SHARE_READ, 0, false},
      {FILE_SHARE_READ, FILE_SHARE_READ, true},
      {FILE_SHARE_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
  };
  for (const Case& c : cases) {
    // Fresh objects for each case, so both handles close before the next case opens the file.
    CSimpleFile first, second;
    ASSERT_TRUE(first.OpenExisting(path, GENERIC_READ, c.first));
    EXPECT_EQ(second.OpenExisting(path, GENERIC_READ, c.second), c.secondOpens) << c.first << "/" << c.second;
    if (!c.secondOpens) {
      // A refused second open must report a sharing violation, not some other error.
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
  }
}

TEST(SimpleFile, TruncatingOpenNeverTouchesAFileInUse) {
  TempRoot root;
  const std::string path = WriteFile(root / "store.dat", "precious");
  CSimpleFile holder;
  ASSERT_TRUE(holder.OpenExisting(path, GENERIC_READ, 0));
  // Both truncating dispositions must fail with a sharing violation while the holder's share mode
  // 0 is in force, before any byte is lost.
  for (DWORD disposition : {CREATE_ALWAYS, TRUNCATE_EXISTING}) {
    CSimpleFile other;
    EXPECT_FALSE(other.Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, disposition, 0));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  }
  EXPECT_EQ(ReadFile(path), "precious");
}

TEST(SimpleFile, SharingViolationIsRetriedOnceASecondForTheWait) {
  TempRoot root;
  const std::string path = WriteFile(root / "busy.txt", "x");
  CSimpleFile holder;
  ASSERT_TRUE(holder.OpenExisting(path, GENERIC_READ, 0));
  {
    FakeClock clock;
    CSimpleFile file(clock);
    // With a 3000 ms limit the open is retried after each whole second: three waits of 1000, after
    // which it gives up with the sharing violation.
    EXPECT_FALSE(file.Open(path, GENERIC_READ, 0, OPEN_EXISTING, 3000));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(clock.Waits(), (std::vector<DWORD>{1000, 1000, 1000}));
  }
  {
    // Less than a whole second: no retry.
    FakeClock clock;
    CSimpleFile file(clock);
    EXPECT_FALSE(file.Open(path, GENERIC_READ, 0, OPEN_EXISTING, 999));
    EXPECT_TRUE(clock.Waits().empty());
  }
  {
    FakeClock clock;
    // The hook closes the holder during the second wait, so the retry after it succeeds and no
    // third wait is made.
    clock.OnWait([&](size_t count) {
      if (count == 2) holder.Close();
    });
    CSimpleFile file(clock);
    EXPECT_TRUE(file.Open(path, GENERIC_READ, 0, OPEN_EXISTING, 10000));
    EXPECT_EQ(clock.Waits().size(), 2u);
  }
  {
    // Other failures are not waited out.
    FakeClock clock;
    CSimpleFile file(clock);
    // A missing file fails at once even with a 10000 ms limit.
    EXPECT_FALSE(file.Open(root / "missing", GENERIC_READ, 0, OPEN_EXISTING, 10000));
    EXPECT_TRUE(clock.Waits().empty());
  }
}

TEST(SimpleFile, AttachDetachAndDescriptorOwnership) {
  TempRoot root;
  const std::string path = WriteFile(root / "a.txt", "abc");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    CSimpleFile borrowed;
    // Attach with false borrows fd: the object uses it but leaves it open when destroyed.
    EXPECT_TRUE(borrowed.Attach(fd, false));
    EXPECT_FALSE(borrowed.IsFailed());
    EXPECT_EQ(borrowed.GetLength(), 3u);
  }
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "a borrowed descriptor must stay open";

  int detached;
  {
    CSimpleFile owner;
    owner.Attach(fd, true);
    // Detach hands back the same descriptor and leaves the object closed and failed, so its
    // destructor leaves fd alone.
    detached = owner.Detach();
    EXPECT_TRUE(owner.IsFailed());
    EXPECT_FALSE(owner.IsOpen());
  }
  EXPECT_EQ(detached, fd);
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "a detached descriptor must stay open";
  {
    CSimpleFile owner;
    // Attached with ownership, fd is closed by the destructor; F_GETFD then fails on it.
    owner.Attach(fd, true);
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "an owned descriptor is closed with its object";

  CSimpleFile opened;
  ASSERT_TRUE(opened.OpenExisting(path, GENERIC_READ, FILE_SHARE_READ));
  // Descriptors the class opens itself carry close-on-exec.
  EXPECT_TRUE(::fcntl(opened.GetHandle(), F_GETFD) & FD_CLOEXEC);
}

TEST(SimpleFile, PathsThatNameAnotherFileAreRefused) {
  TempRoot root;
  CSimpleFile file;
  // The embedded NUL would cut a C-string path short at "real", so the open is refused with
  // ERROR_INVALID_NAME instead of creating that file.
  std::wstring withNul = Utf8ToWide(root / "real") + std::wstring(L"\0.txt", 5);
  EXPECT_FALSE(file.Open(withNul, GENERIC_WRITE, 0, CREATE_ALWAYS, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  // Bytes that are not valid UTF-8 are refused the same way.
  EXPECT_FALSE(file.Open(std::string("bad\xff utf8"), GENERIC_WRITE, 0, CREATE_ALWAYS, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  // Neither refusal may create anything under the root.
  EXPECT_TRUE(std::filesystem::is_empty(root.Path()));
}

}  // namespace
