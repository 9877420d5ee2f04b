/*
 * Checks CVersionInfo, which looks up version strings for a program by its module name. The
 * one-argument form must give product and file versions equal to the build's version text, with an
 * empty Value. The three-argument form looks up one named string in one block.
 */
#include "common/base/VersionInfo.h"

#include <gtest/gtest.h>

#include "common/base/Version.h"

using namespace PalderSoftware;

namespace {

TEST(VersionInfo, VersionsAreTheBuildVersionInFourParts) {
  CVersionInfo info("Vexfetch");
  EXPECT_EQ(info.ProductVersion(), VEXGARD_VERSION_TEXT);
  EXPECT_EQ(info.FileVersion(), VEXGARD_VERSION_TEXT);
  EXPECT_EQ(std::string(VEXGARD_VERSION_TEXT), "1.1.5.1710");
  EXPECT_EQ(info.Value(), "");
}

TEST(VersionInfo, StringValuesPerProgram) {
  struct Case {
    const char* module;
    const char* block;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"Vexconf", "040904b0", "FileDescription", "Vexgard Configuration Tool"},
      {"Vexconf", "040904b0", "OriginalFilename", "Vexconf"},
      {"Vexfetch", "040904b0", "FileDescription", "Vexgard Updater"},
      {"vexfetch", "040904B0", "internalname", "Vexfetch"},
      {"/usr/sbin/Vexfetch", "040904b0", "ProductName", "Vexgard"},
      {"Vexconf", "040904b0", "ProductVersion", "1.1.5.1710"},
      {"Vexconf", "040704b0", "FileDescription", ""},
      {"Vexconf", "040904b0", "CompanyName", ""},
      {"Vexconf", "", "FileDescription", ""},
      {"Unknown", "040904b0", "FileDescription", ""},
  };
  for (const Case& c : cases) {
    // Module, block and name match without regard to case, and a full path matches by its last
    // part; an unknown block, name or module, or an empty block, gives an empty value.
    EXPECT_EQ(CVersionInfo(c.module, c.block, c.name).Value(), c.value) << c.module << " " << c.block << " " << c.name;
  }
}

}  // namespace
