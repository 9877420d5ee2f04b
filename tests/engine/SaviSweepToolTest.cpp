// savi-sweep: one line per file, exit status by engine failures only.
#include <gtest/gtest.h>

#include "engine/EngineTestSupport.h"
#include "support/RunTool.h"

using namespace VexgardTest;

namespace {

// One engine folder, with a data file of version 2.5, serves all three modes. The missing file
// gets its own line with its error, yet the exit status stays 0 because only engine failures
// change it. Disinfecting the mixed zip keeps only b.txt.
TEST(SaviSweepTool, SweepsDisinfectsAndReportsTheVersion) {
  TempRoot root;
  CEngineFolder folder(root);
  folder.Write("eicar.ide", EicarDataFile("today", "EICAR-AV-Test", "2.5"));
  std::string clean = WriteFile(root / "files/clean.txt", "fine\n");
  std::string eicar = WriteFile(root / "files/eicar.com", EicarText());
  std::string mixed = root / "files/mixed.zip";
  WriteZip(mixed, {{"a.com", EicarText()}, {"b.txt", "fine"}});

  ToolResult sweep = RunTool(ToolPath("savi-sweep"), {folder.Path(), clean, eicar, root / "files/missing"});
  EXPECT_EQ(sweep.status, 0) << sweep.err;
  EXPECT_EQ(sweep.out, clean + ": sweep 0x00000000\n" + eicar + ": sweep 0x20040203; virus EICAR-AV-Test\n" +
                           root / "files/missing" + ": sweep 0xA0040210; error 0xA0040210 File could not be opened\n");

  ToolResult disinfect = RunTool(ToolPath("savi-sweep"), {"--disinfect", folder.Path(), mixed, eicar});
  EXPECT_EQ(disinfect.status, 0) << disinfect.err;
  EXPECT_EQ(disinfect.out, mixed + ": disinfect 0x00000000\n" + eicar + ": disinfect 0xA0040209\n");
  EXPECT_EQ(ZipMembers(mixed), std::vector<std::string>{"b.txt"});

  ToolResult version = RunTool(ToolPath("savi-sweep"), {"--version", folder.Path()});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, "Engine version: 3.82 (build 1)\nData version: 2.5\nRelease date: " + DateFromToday(0) +
                             "\nThreats: 1\nIDE: eicar.ide; type 0 IDE; state 0 Success; date " + DateFromToday(0) +
                             "\n");
}

// A folder without an engine, or a run with no file to sweep, exits with 2; an engine whose sweep
// of any .txt file answers a failure code exits with 1 and still prints that file's line.
TEST(SaviSweepTool, EngineFailuresSetTheExitStatus) {
  TempRoot root;
  std::string file = WriteFile(root / "file.txt", "x");
  EXPECT_EQ(RunTool(ToolPath("savi-sweep"), {root / "nothing-here", file}).status, 2);
  EXPECT_EQ(RunTool(ToolPath("savi-sweep"), {root.Path()}).status, 2) << "no file";
  // An engine that fails a sweep.
  CEngineFolder folder(root, SCRIPTED_SAVI_LIBRARY);
  folder.Write("scripted-engine.txt", "sweep = *.txt | 0xA004020A\n");
  ToolResult failed = RunTool(ToolPath("savi-sweep"), {folder.Path(), file});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, file + ": sweep 0xA004020A\n");
}

}  // namespace
