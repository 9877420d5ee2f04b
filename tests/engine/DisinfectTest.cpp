// Disinfection: zip archives lose their infected members; anything else is
// left as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "engine/EngineTestSupport.h"

using namespace VexgardTest;

namespace {

// Each test gets a fresh temporary root: an engine folder whose data file detects the test file,
// and an empty files folder for the archives under test.
class DisinfectTest : public ::testing::Test {
 protected:
  DisinfectTest() : folder(root) {
    folder.Write("eicar.ide", EicarDataFile());
    files = root / "files";
    std::filesystem::create_directories(files);
  }
  // The names in the files folder, to see that nothing is left behind.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(files)) names.push_back(entry.path().filename());
    // The names are sorted so that the comparison with an expected vector does not depend on
    // directory order.
    std::sort(names.begin(), names.end());
    return names;
  }

  // root is declared before folder because folder is built from it, and members are initialised in
  // declaration order.
  TempRoot root;
  CEngineFolder folder;
  std::string files;
};

TEST_F(DisinfectTest, ZipKeepsOnlyItsCleanMembers) {
  std::string path = files + "/mixed.zip";
  // The third member is itself an archive that carries the test file.
  WriteZip(files + "/inner.zip", {{"x.com", EicarText()}});
  // Only docs/readme.txt is clean: eicar.com is infected directly and inner.zip through its own
  // member, so both must go.
  WriteZip(path, {{"eicar.com", EicarText()}, {"docs/readme.txt", "hello"}, {"inner.zip", ReadFile(files + "/inner.zip")}});
  // The inner archive is removed so that the listing check at the end sees only mixed.zip.
  std::filesystem::remove(files + "/inner.zip");
  ::chmod(path.c_str(), 0640);

  CTestEngine engine(folder);
  ASSERT_EQ(engine.Sweep(path), SAVI_S_VIRUS_FOUND);
  EXPECT_EQ(engine.Disinfect(path), S_OK);
  EXPECT_EQ(ZipMembers(path), std::vector<std::string>{"docs/readme.txt"});
  // A clean second sweep shows that the nested archive went too, not just the infected top-level
  // member.
  EXPECT_EQ(engine.Sweep(path), S_OK);
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u) << "the file keeps its mode";
  EXPECT_EQ(Listing(), std::vector<std::string>{"mixed.zip"}) << "no temporary file is left";
}

TEST_F(DisinfectTest, ACleanedFileKeepsItsOwnerAndAReadOnlyOneIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t kOther = 65534;  // nobody
  constexpr gid_t kOtherGroup = 65534;
  std::string owned = files + "/users.zip";
  WriteZip(owned, {{"a.com", EicarText()}, {"b.txt", "fine"}});
  ASSERT_EQ(::chown(owned.c_str(), kOther, kOtherGroup), 0);
  // The file belongs to another user with mode 0604, so the rewritten file must get back that
  // owner, group and mode, not the sweeping process's.
  ASSERT_EQ(::chmod(owned.c_str(), 0604), 0);
  std::string readOnly = files + "/readonly.zip";
  WriteZip(readOnly, {{"a.com", EicarText()}, {"b.txt", "fine"}});
  ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
  // As root the kernel would allow the write, so the refusal expected below has to come from the
  // file's mode bits; this snapshot proves the bytes stay the same.
  std::string before = ReadFile(readOnly);

  CTestEngine engine(folder);
  EXPECT_EQ(engine.Disinfect(owned), S_OK);
  EXPECT_EQ(ZipMembers(owned), std::vector<std::string>{"b.txt"});
  struct stat info;
  ASSERT_EQ(::stat(owned.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kOther) << "the user can still read their file";
  EXPECT_EQ(info.st_gid, kOtherGroup);
  EXPECT_EQ(info.st_mode & 07777, 0604u);

  EXPECT_EQ(engine.Disinfect(readOnly), SAVI_E_NOT_DISINFECTABLE) << "nobody may write it: it is not rewritten";
  EXPECT_EQ(ReadFile(readOnly), before);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"readonly.zip", "users.zip"})) << "no temporary file is left";
}

TEST_F(DisinfectTest, WhatCannotBeCleanedIsLeftUnchanged) {
  WriteFile(files + "/eicar.com", EicarText());
  WriteZip(files + "/only.zip", {{"a.com", EicarText()}, {"b.com", EicarText()}});
  MustRun("/usr/bin/tar", {"czf", "eicar.tar.gz", "eicar.com"}, files);
  // A plain infected file, a zip with no clean member and a tar.gz are each refused and stay byte
  // for byte the same; each gets a fresh engine.
  for (const std::string name : {"eicar.com", "only.zip", "eicar.tar.gz"}) {
    std::string path = files + "/" + name;
    std::string before = ReadFile(path);
    CTestEngine engine(folder);
    EXPECT_EQ(engine.Disinfect(path), SAVI_E_NOT_DISINFECTABLE) << name;
    EXPECT_EQ(ReadFile(path), before) << name;
  }
  EXPECT_EQ(Listing(), (std::vector<std::string>{"eicar.com", "eicar.tar.gz", "only.zip"}));

  // A link to a cleanable archive: the link is not replaced by a copy.
  std::string mixed = files + "/mixed.zip";
  WriteZip(mixed, {{"a.com", EicarText()}, {"b.txt", "fine"}});
  std::filesystem::create_symlink(mixed, files + "/link.zip");
  CTestEngine engine(folder);
  EXPECT_EQ(engine.Disinfect(files + "/link.zip"), SAVI_E_NOT_DISINFECTABLE);
  EXPECT_TRUE(std::filesystem::is_symlink(files + "/link.zip"));
  // The link's target still has both members, so refusing the link did not clean the target
  // through it either.
  EXPECT_EQ(ZipMembers(mixed).size(), 2u);
}

TEST_F(DisinfectTest, CleanAndMissingFiles) {
  std::string clean = WriteFile(files + "/clean.zip", "");
  WriteZip(clean, {{"a.txt", "fine"}});
  std::string before = ReadFile(clean);
  CTestEngine engine(folder);
  // A clean archive counts as success, stays byte for byte the same and sends no notification.
  EXPECT_EQ(engine.Disinfect(clean), S_OK);
  EXPECT_EQ(ReadFile(clean), before);
  EXPECT_TRUE(engine.notify.Summary().empty());
  // A missing file reports SAVI_E_CANNOT_OPEN and sends one error notification.
  EXPECT_EQ(engine.Disinfect(files + "/missing.zip"), SAVI_E_CANNOT_OPEN);
  EXPECT_EQ(engine.notify.Summary(), std::vector<std::string>{"error 0xA0040210"});
}

}  // namespace
