/*
 * Tests DelTree, which empties a folder but keeps the folder itself. Hidden, read-only and
 * permission-locked entries must go, and symbolic links are removed without being followed.
 * Narrow, wide and trailing-slash paths must work, and a missing folder counts as done. Empty
 * paths throw. Entries that cannot be deleted are logged as warnings while the rest is still
 * removed.
 */
#include "common/files/DelTree.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/base/ExceptionBase.h"
#include "support/RecordingEventLog.h"
#include "support/TempRoot.h"

using namespace PalderSoftware;
using VexgardTest::RecordingEventLog;
using VexgardTest::TempRoot;
using VexgardTest::WriteFile;

namespace {

// lstat, so a link counts as existing even when its target is gone.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsEmptyDirectory(const std::string& path) {
  return std::filesystem::is_directory(path) && std::filesystem::is_empty(path);
}

// Sets or clears the immutable attribute, which stops even root from removing
// entries. False when the file system does not support it.
bool SetImmutable(const std::string& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The current flags are read first so that only the immutable bit changes.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST(DelTree, DeletesEverythingBelowAndKeepsTheFolder) {
  TempRoot root;
  RecordingEventLog log;
  const std::string tree = root / "tree";
  WriteFile(tree + "/plain.txt", "x");
  WriteFile(tree + "/.hidden", "x");
  WriteFile(tree + "/readonly.txt", "x");
  ::chmod((tree + "/readonly.txt").c_str(), 0444);
  WriteFile(tree + "/locked/inner/deep.txt", "x");
  ::chmod((tree + "/locked/inner").c_str(), 0500);
  ::chmod((tree + "/locked").c_str(), 0000);
  // Links are removed, never followed: what they point at stays.
  WriteFile(root / "outside/keep.txt", "keep");
  ASSERT_EQ(::symlink((root / "outside").c_str(), (tree + "/link-to-folder").c_str()), 0);
  ASSERT_EQ(::symlink((root / "outside/keep.txt").c_str(), (tree + "/link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", (tree + "/dangling").c_str()), 0);

  EXPECT_TRUE(DelTree(tree));
  EXPECT_TRUE(IsEmptyDirectory(tree));
  EXPECT_EQ(VexgardTest::ReadFile(root / "outside/keep.txt"), "keep");
  // A run where everything is deleted writes nothing to the log.
  EXPECT_TRUE(log.Entries().empty());
}

TEST(DelTree, PathForms) {
  TempRoot root;
  WriteFile(root / "Prüfung/a/b.txt", "x");
  EXPECT_TRUE(DelTree(std::filesystem::path(root.Path()).wstring() + L"/Prüfung/"));
  EXPECT_TRUE(IsEmptyDirectory(root / "Prüfung"));

  // A folder that doesn't exist is reported as success.
  EXPECT_TRUE(DelTree(root / "missing"));

  // Unary + turns each captureless lambda into a function pointer, so both fit one initializer
  // list.
  for (auto call : {+[] { DelTree(std::string()); }, +[] { DelTree(std::wstring()); }}) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const ExceptionBase& e) {
      EXPECT_EQ(e.Message(), "DelTree passed a NULL path.");
    }
  }

  // The system would see only the text before the NUL, a different folder.
  WriteFile(root / "real/keep.txt", "x");
  // The NUL must be refused, and nothing under the real prefix may be touched.
  EXPECT_FALSE(DelTree(root / "real" + std::string("\0/x", 3)));
  EXPECT_TRUE(Exists(root / "real/keep.txt"));
}

TEST(DelTree, ReportsWhatItCannotDeleteAndGoesOn) {
  TempRoot root;
  const std::string tree = root / "tree";
  WriteFile(tree + "/held/stuck.txt", "x");
  WriteFile(tree + "/a-sibling.txt", "x");
  WriteFile(tree + "/z-folder/z.txt", "x");
  // SetImmutable answers false when the ioctl fails, and the test skips in that case.
  if (!SetImmutable(tree + "/held", true)) GTEST_SKIP() << "file system without the immutable attribute";
  // Clears the attribute at scope end, even after a failed assertion, so the tree can be removed
  // afterwards.
  struct Unfreeze {
    std::string path;
    ~Unfreeze() { SetImmutable(path, false); }
  } unfreeze{tree + "/held"};

  // With no event log registered the warnings are dropped; the answer stands.
  EXPECT_FALSE(DelTree(tree));

  RecordingEventLog log;
  ASSERT_TRUE(log.Claimed());
  // The first run already removed a-sibling.txt and z-folder, so this run meets only held: first
  // its file fails to unlink, then the folder fails to go.
  EXPECT_FALSE(DelTree(tree));
  EXPECT_EQ(log.Entries(),
            (std::vector<RecordingEventLog::Entry>{
                {"warning", "Cannot unlink file <" + tree + "/held/stuck.txt>, error = (Access is denied.)"},
                {"warning", "Cannot remove directory <" + tree + "/held>"},
            }));
  EXPECT_TRUE(Exists(tree + "/held/stuck.txt"));
  EXPECT_FALSE(Exists(tree + "/a-sibling.txt"));
  EXPECT_FALSE(Exists(tree + "/z-folder"));
}

}  // namespace
