/*
 * Tests EnsureDirectory(path, create). An existing folder answers true, and a file or a missing
 * folder answers false when create is false. Each failure leaves a Win32-style last error. Missing
 * parents are created with mode 0755 under a 022 umask. Wide paths are stored as UTF-8, and paths
 * with an embedded NUL are refused.
 */
#include "common/files/EnsureDirectory.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/platform/Win32Errors.h"
#include "support/TempRoot.h"

using namespace PalderSoftware;
using VexgardTest::TempRoot;

namespace {

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(EnsureDirectory, AnswersForWhatIsThere) {
  TempRoot root;
  VexgardTest::WriteFile(root / "file", "x");
  EXPECT_TRUE(EnsureDirectory(root.Path(), false));
  // A trailing slash names the same folder.
  EXPECT_TRUE(EnsureDirectory(root.Path() + "/", false));
  EXPECT_FALSE(EnsureDirectory(root / "file", false));
  // Even with create set, an existing file is not replaced by a folder.
  EXPECT_FALSE(EnsureDirectory(root / "file", true));
  EXPECT_FALSE(EnsureDirectory(root / "missing", false));
  EXPECT_FALSE(IsDirectory(root / "missing"));
  // An empty path is refused even when creating.
  EXPECT_FALSE(EnsureDirectory(std::string(), true));
}

TEST(EnsureDirectory, AFailureLeavesItsCauseAsTheLastError) {
  TempRoot root;
  VexgardTest::WriteFile(root / "file", "x");
  struct Case {
    std::string path;
    bool create;
    DWORD error;
  } cases[] = {
      {root / "file", true, ERROR_DIRECTORY},
      {root / "missing", false, ERROR_FILE_NOT_FOUND},
      {root / "file/sub/deeper", true, ERROR_PATH_NOT_FOUND},
      {std::string(), true, ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    // Cleared first, so an error left by an earlier call cannot satisfy the check.
    SetLastError(0);
    EXPECT_FALSE(EnsureDirectory(c.path, c.create)) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
  }
}

TEST(EnsureDirectory, CreatesMissingParentsWith0755) {
  TempRoot root;
  // 0777 with 022 masked off gives 0755, and fixing the umask keeps the expected mode independent
  // of the environment.
  mode_t previous = ::umask(022);
  EXPECT_TRUE(EnsureDirectory(root / "a/b/c", true));
  ::umask(previous);
  for (const char* part : {"a", "a/b", "a/b/c"}) {
    struct stat st;
    ASSERT_EQ(::stat((root / part).c_str(), &st), 0) << part;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << part;
    // 07777 also keeps the setuid, setgid and sticky bits, so those must be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << part;
  }
  // A folder cannot be made below a file.
  VexgardTest::WriteFile(root / "file", "x");
  EXPECT_FALSE(EnsureDirectory(root / "file/sub/deeper", true));
}

TEST(EnsureDirectory, WidePathsAreUtf8OnDisk) {
  TempRoot root;
  std::wstring wide = std::filesystem::path(root.Path()).wstring() + L"/Prüfung/Größe";
  EXPECT_TRUE(EnsureDirectory(wide, true));
  EXPECT_TRUE(IsDirectory(root / "Prüfung/Größe"));
}

TEST(EnsureDirectory, RefusesPathsWithEmbeddedNul) {
  TempRoot root;
  std::string path = root / "real";
  // The seven-byte tail starts with NUL; a call that stopped there would create real.
  path += std::string("\0/ghost", 7);
  EXPECT_FALSE(EnsureDirectory(path, true));
  EXPECT_FALSE(IsDirectory(root / "real"));
}

}  // namespace
