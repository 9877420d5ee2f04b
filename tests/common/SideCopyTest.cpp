// The copy beside a file that cleaning works on: made and put back through
// the folder's descriptor, never through a link, never of anything but a
// regular file, and never in a folder where others could swap files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/files/SideCopy.h"
#include "support/TempRoot.h"

using namespace PalderSoftware;
using namespace VexgardTest;
namespace fs = std::filesystem;

namespace {

// Returns the permission bits, including setuid, setgid and sticky. lstat reads a link itself, and
// a missing path gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(SideCopy, CopiesBesideAndReplacesWithTheOriginalsMode) {
  TempRoot root;
  std::string file = root / "spool/mail.eml";
  WriteFile(file, "infected");
  // Owner read and write plus group read, that is 0640.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  {
    CSideCopy copy;
    ASSERT_EQ(copy.Make(file), SideCopyError::kNone);
    // The copy sits beside the original with _1 before the extension and mode 0600, whatever the
    // original's mode.
    EXPECT_EQ(copy.CopyPath(), root / "spool/mail_1.eml");
    EXPECT_EQ(ModeOf(copy.CopyPath()), 0600u);
    EXPECT_EQ(ReadFile(copy.CopyPath()), "infected");
    WriteFile(copy.CopyPath(), "cleaned");
    ASSERT_TRUE(copy.ReplaceOriginal());
  }
  EXPECT_EQ(ReadFile(file), "cleaned");
  // ReplaceOriginal puts the copy's content under the original name with the original 0640 mode,
  // and the copy's name is gone.
  EXPECT_EQ(ModeOf(file), 0640u);
  EXPECT_FALSE(fs::exists(root / "spool/mail_1.eml"));

  {
    CSideCopy copy;
    ASSERT_EQ(copy.Make(file), SideCopyError::kNone);
  }
  EXPECT_FALSE(fs::exists(root / "spool/mail_1.eml")) << "a copy that replaced nothing goes";
  EXPECT_EQ(ReadFile(file), "cleaned");
}

TEST(SideCopy, RefusesWhatIsNoRegularFileOrLiesWhereOthersCanSwapIt) {
  TempRoot root;
  std::string folder = root / "spool";
  fs::create_directories(folder);
  WriteFile(root / "private.txt", "private");
  ASSERT_EQ(::mkfifo((folder + "/fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", folder + "/zeros");
  fs::create_symlink(root / "private.txt", folder + "/link");
  struct Case {
    std::string path;
    SideCopyError expected;
  };
  // A FIFO and links to a device or to a regular file all count as not regular. A missing file
  // cannot be copied, and a path ending in a slash has no name.
  for (const Case& c : {Case{folder + "/fifo", SideCopyError::kNotARegularFile},
                        Case{folder + "/zeros", SideCopyError::kNotARegularFile},
                        Case{folder + "/link", SideCopyError::kNotARegularFile},
                        Case{folder + "/missing", SideCopyError::kCannotCopy},
                        Case{folder + "/", SideCopyError::kBadName}}) {
    CSideCopy copy;
    EXPECT_EQ(copy.Make(c.path), c.expected) << c.path;  // and returns at once: a FIFO would block a plain open
  }
  EXPECT_EQ(ReadFile(root / "private.txt"), "private") << "nothing was followed";

  WriteFile(folder + "/open.txt", "x");
  // A folder that others may write to is refused, unless the sticky bit is also set.
  fs::permissions(folder, fs::perms::others_write, fs::perm_options::add);
  CSideCopy shared;
  EXPECT_EQ(shared.Make(folder + "/open.txt"), SideCopyError::kUnsafeFolder);
  fs::permissions(folder, fs::perms::sticky_bit, fs::perm_options::add);
  CSideCopy sticky;
  EXPECT_EQ(sticky.Make(folder + "/open.txt"), SideCopyError::kNone) << "in a sticky folder only owners replace files";
}

TEST(SideCopy, AFileSwappedInMeanwhileIsNeverReplaced) {
  TempRoot root;
  std::string file = root / "spool/a.zip";
  WriteFile(file, "scanned");
  CSideCopy copy;
  ASSERT_EQ(copy.Make(file), SideCopyError::kNone);
  WriteFile(copy.CopyPath(), "cleaned");
  // Someone puts a link to their own file at the name.
  WriteFile(root / "theirs", "theirs");
  fs::remove(file);
  fs::create_symlink(root / "theirs", file);
  // The name now holds a link, so ReplaceOriginal returns false and leaves both the link and its
  // target as they were.
  EXPECT_FALSE(copy.ReplaceOriginal());
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(ReadFile(root / "theirs"), "theirs");
}

}  // namespace
