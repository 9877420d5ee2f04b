// Debian's clamav-testfiles: one small program packed, archived, mailed and
// embedded in every container format libclamav opens. With a data set that
// knows only the program's hash, each must be found.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "engine/EngineTestSupport.h"

using namespace VexgardTest;

namespace {

constexpr const char* kTestFiles = "/usr/share/clamav-testfiles";

TEST(ClamavTestfiles, EveryContainerOfTheTestProgramIsDetected) {
  TempRoot root;
  CEngineFolder folder(root);
  MustRun(SAVI_PACKAGE_SCRIPT, {"data", "--output", folder / "testfiles.ide", "--hash",
                                std::string(kTestFiles) + "/clam.exe", "Test-Program"});
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kTestFiles))
    if (entry.is_regular_file()) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  for (const char* expected : {"clam.7z", "clam.arj", "clam.cab", "clam.zip", "clam.tar.gz", "clam.exe.bz2",
                               "clam.newc.cpio", "clam.ole.doc", "clam.pdf", "clam.mail", "clam.exe.mbox.base64",
                               "clam.chm", "clam.tnef", "clam-upx.exe"})
    ASSERT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected << " missing from the package";

  CTestEngine engine(folder);
  ASSERT_EQ(engine.Initialised(), S_OK);
  // As the gateway configures it: mail decoded too.
  ASSERT_EQ(engine->SetConfigValue(L"ProductGateway", SAVI_TYPE_BOOLEAN, L"1"), S_OK);
  std::vector<std::string> missed;
  for (const std::string& name : names) {
    HRESULT code = engine.Sweep(std::string(kTestFiles) + "/" + name);
    if (code != SAVI_S_VIRUS_FOUND || engine.notify.Summary() != std::vector<std::string>{"virus Test-Program"})
      missed.push_back(name);
  }
  EXPECT_TRUE(missed.empty()) << missed.size() << " of " << names.size() << " missed, first " << missed.front();
}

}  // namespace
