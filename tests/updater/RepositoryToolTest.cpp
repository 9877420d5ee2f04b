// tools/vexgard-repository warns when the version it publishes an IDE set
// under is not the one its data states, so the status never shows another
// version than the engine reports.
#include <gtest/gtest.h>

#include "support/RunTool.h"
#include "support/TempRoot.h"

using namespace VexgardTest;

namespace {

TEST(RepositoryTool, WarnsWhenThePublishedDataVersionIsNotTheDatas) {
  TempRoot root;
  std::string engine = root / "engine.zip";
  ASSERT_EQ(RunTool(SAVI_PACKAGE_SCRIPT, {"engine", "--library", SAVI_LIBRARY, "--version", "5.1", "--output", engine})
                .status,
            0);
  struct Case {
    const char* stated;     // the data's own version, "" for none
    const char* published;  // --ide-version
    const char* warning;    // expected on standard error, "" for none
  };
  const Case cases[] = {
      {"1.01", "1.01", ""},
      {"2.0", "1.01", "warning: the IDE set is published as version 1.01, but its data says 2.0"},
      {"", "1.01", "warning: no data file in the IDE set states its version"},
  };
  for (const Case& c : cases) {
    std::string data = root / "data.ide", ide = root / "ides.zip";
    std::vector<std::string> args = {"data", "--output", data, "--type", "IDE", "--eicar", "EICAR"};
    if (*c.stated) args.insert(args.end(), {"--data-version", c.stated});
    ASSERT_EQ(RunTool(SAVI_PACKAGE_SCRIPT, args).status, 0);
    ASSERT_EQ(RunTool(SAVI_PACKAGE_SCRIPT, {"ide", "--output", ide, "--data", data}).status, 0);
    auto published = RunTool(REPOSITORY_SCRIPT, {"--output", root / "www", "--base-url", "https://updates.example",
                                                 "--engine", engine, "--engine-version", "5.1", "--ide", ide,
                                                 "--ide-version", c.published});
    EXPECT_EQ(published.status, 0) << published.err;
    if (*c.warning)
      EXPECT_NE(published.err.find(c.warning), std::string::npos) << published.err;
    else
      EXPECT_EQ(published.err, "");
  }
}

}  // namespace
