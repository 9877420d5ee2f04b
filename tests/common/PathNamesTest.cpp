/*
 * Table tests for CombinePath and FileNamePart, each in its narrow and wide overload.
 */
#include "common/files/PathNames.h"

#include <gtest/gtest.h>

using namespace PalderSoftware;

namespace {

struct JoinCase {
  const char* base;
  const char* child;
  const char* joined;
};

// An empty base returns the child as it is. Any run of trailing slashes on the base collapses to
// one. An absolute child replaces the base entirely.
TEST(CombinePath, JoinsWithExactlyOneSlash) {
  const JoinCase cases[] = {
      {"", "Temp", "Temp"},
      {"", "/abs/x", "/abs/x"},
      {"/opt/vexgard", "Temp", "/opt/vexgard/Temp"},
      {"/opt/vexgard/", "Temp", "/opt/vexgard/Temp"},
      {"/opt/vexgard//", "Temp", "/opt/vexgard/Temp"},
      {"/opt/vexgard", "Engine/5.12", "/opt/vexgard/Engine/5.12"},
      {"/opt/vexgard", "/var/data", "/var/data"},
      {"/", "etc", "/etc"},
      {"relative", "x", "relative/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CombinePath(std::string(c.base), std::string(c.child)), c.joined) << c.base << " + " << c.child;
  }
  EXPECT_EQ(CombinePath(std::wstring(L"/opt/Prüfung/"), std::wstring(L"Größe")), L"/opt/Prüfung/Größe");
  EXPECT_EQ(CombinePath(std::wstring(L"/opt"), std::wstring(L"/srv")), L"/srv");
}

// Slash and backslash both count as separators, and whichever comes last decides. A path ending in
// one yields an empty name.
TEST(FileNamePart, TakesTextAfterTheLaterSeparator) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/vexgard/Engine/5.12", "5.12"},
      {"C:\\Program Files\\Vexgard\\Engine\\0", "0"},
      {"a/b\\c", "c"},
      {"a\\b/c", "c"},
      {"plain", "plain"},
      {"folder/", ""},
      {"", ""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(FileNamePart(std::string(path)), name) << path;
  EXPECT_EQ(FileNamePart(std::wstring(L"/x/Größe.txt")), L"Größe.txt");
}

}  // namespace
