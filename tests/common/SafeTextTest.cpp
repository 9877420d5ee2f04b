/*
 * Checks that SafeText writes CR, LF, NUL, tab and DEL as \xHH with upper-case hex, so outside
 * text cannot break or forge a log line. Multibyte UTF-8 passes unchanged, in both narrow and wide
 * form.
 */
#include <gtest/gtest.h>

#include "common/text/SafeText.h"

using namespace PalderSoftware;

namespace {

TEST(SafeText, OutsideTextCannotBreakOrForgeALine) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain 1.2.3", "plain 1.2.3"},
      {"a\r\nVexfetch error: forged", "a\\x0D\\x0AVexfetch error: forged"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"tab\tdel\x7f", "tab\\x09del\\x7F"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // multibyte text stays
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SafeText(in), out);
  EXPECT_EQ(SafeText(std::wstring(L"x\ny\u00e9")), L"x\\x0Ay\u00e9");
}

}  // namespace
