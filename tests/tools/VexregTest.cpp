/*
 * Exercises the vexreg tool against a temporary machine root: adding, querying and deleting values
 * and keys, and refusing bad input. Each call runs the built tool as a separate process through
 * RunTool, while a TempRoot sets VEXGARD_ROOT so that the tool and the registry classes in this
 * process work on the same temporary root.
 */
#include <gtest/gtest.h>

#include "common/registry/RegistryKey.h"
#include "support/RunTool.h"
#include "support/TempRoot.h"

using VexgardTest::RunTool;
using VexgardTest::ToolPath;

namespace {

// ToolPath throws when VEXGARD_TEST_TOOLS is unset, so these tests need that variable.
VexgardTest::ToolResult Vexreg(const std::vector<std::string>& args) { return RunTool(ToolPath("vexreg"), args); }

const std::string kKey = "HKLM\\SOFTWARE\\Quarrix\\Vexgard";

TEST(Vexreg, AddsQueriesAndDeletesUnderTheMachineRoot) {
  VexgardTest::TempRoot root;
  EXPECT_EQ(Vexreg({"add", kKey, "InstallPath", "REG_SZ", "/opt/vex gard"}).status, 0);
  // The long HKEY_LOCAL_MACHINE prefix names the same key as HKLM.
  EXPECT_EQ(Vexreg({"add", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quarrix\\Vexgard", "LogMask", "REG_DWORD", "0xFFFFFFFE"}).status, 0);
  EXPECT_EQ(Vexreg({"add", kKey, "UpdateInterval", "REG_DWORD", "600"}).status, 0);
  EXPECT_EQ(Vexreg({"add", kKey, "LogDir", "REG_EXPAND_SZ", "%ProgramData%"}).status, 0);

  auto all = Vexreg({"query", kKey});
  EXPECT_EQ(all.status, 0);
  // DWORDs are printed in lowercase hex, e.g. 600 as 0x258 and 0xFFFFFFFE as 0xfffffffe, and
  // values are listed in the order they were added.
  EXPECT_EQ(all.out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Quarrix\\Vexgard\n"
            "    InstallPath    REG_SZ    /opt/vex gard\n"
            "    LogMask    REG_DWORD    0xfffffffe\n"
            "    UpdateInterval    REG_DWORD    0x258\n"
            "    LogDir    REG_EXPAND_SZ    %ProgramData%\n\n");
  auto parent = Vexreg({"query", "HKLM\\SOFTWARE\\Quarrix"});
  // Querying the parent lists the subkey under its full name.
  EXPECT_NE(parent.out.find("\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Quarrix\\Vexgard\n"), std::string::npos) << parent.out;

  // What vexreg wrote, the programs read.
  PalderSoftware::CRegistryKey key;
  // Reading back with CRegistryKey in this process checks that the tool writes where the programs
  // read.
  key.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quarrix\\Vexgard", KEY_READ);
  DWORD interval = 0;
  key.QueryDword(L"UpdateInterval", interval, 0);
  EXPECT_EQ(interval, 600u);

  EXPECT_EQ(Vexreg({"delete", kKey, "LogMask"}).status, 0);
  auto gone = Vexreg({"query", kKey, "LogMask"});
  EXPECT_EQ(gone.status, 1);
  // A missing value gives exit status 1 and error 2 on stderr.
  EXPECT_EQ(gone.err, "vexreg: Failed to query value 'LogMask', 2 - The system cannot find the file specified.\n");
  // Deleting a key that still has a subkey fails, so only the leaf key is deleted next.
  EXPECT_EQ(Vexreg({"delete", "HKLM\\SOFTWARE\\Quarrix"}).status, 1) << "a key with subkeys stays";
  EXPECT_EQ(Vexreg({"delete", kKey}).status, 0);
  EXPECT_EQ(Vexreg({"query", kKey}).status, 1);
}

TEST(Vexreg, RefusesBadInputWithoutWriting) {
  VexgardTest::TempRoot root;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // Usage errors expect exit status 2 and runtime failures 1, and each message is matched as a
  // substring of stderr; 4294967296 is one past the largest DWORD.
  const Case cases[] = {
      {{"add", "SOFTWARE\\X", "V", "REG_SZ", "d"}, 2, "KEY must start with HKLM\\ or HKEY_LOCAL_MACHINE\\"},
      {{"add", kKey, "V", "REG_BINARY", "00"}, 2, "TYPE must be REG_SZ, REG_EXPAND_SZ or REG_DWORD"},
      {{"add", kKey, "V", "REG_DWORD", "4294967296"}, 2, "DWORD data must be a number"},
      {{"add", kKey, "V", "REG_DWORD", "0x1g"}, 2, "DWORD data must be a number"},
      {{"add", kKey, "V", "REG_DWORD", "-1"}, 2, "DWORD data must be a number"},
      {{"add", kKey, "V"}, 2, "add takes KEY VALUE TYPE DATA"},
      {{"frobnicate"}, 2, "unknown command: frobnicate"},
      {{"query", "HKLM\\SOFTWARE\\Nothing"}, 1, "Failed to open key 'SOFTWARE\\Nothing', 2 - "},
  };
  for (const auto& c : cases) {
    auto r = Vexreg(c.args);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // This test has its own TempRoot, so the key can only exist if a refused add had created it;
  // status 1 shows none did.
  EXPECT_EQ(Vexreg({"query", kKey}).status, 1) << "nothing was written by the refused calls";
  auto help = Vexreg({"--help"});
  EXPECT_EQ(help.status, 0);
  // The help text is expected to mention VEXGARD_ROOT.
  EXPECT_NE(help.out.find("VEXGARD_ROOT"), std::string::npos);
}

}  // namespace
