// The texts the ICAP service writes: pages from templates, header values and
// the ISTag.
#include <gtest/gtest.h>

#include "gateway/icap/IcapText.h"

using namespace VexgardIcap;

namespace {

TEST(IcapTextTest, PagesNameTheThreatAndAddressWithoutLettingThemWriteMarkup) {
  // Only a complete placeholder whose key is supplied is replaced. An unknown key and unclosed
  // braces are left exactly as written.
  std::string page = RenderPage("<p>{{THREAT}}</p><a>{{URL}}</a>{{UNKNOWN}} {{ {{THREAT",
                                {{"THREAT", "Evil<script>"}, {"URL", "http://x/?a=1&b=\"2\"'"}});
  // Values are escaped as HTML: <, >, &, " and ' become entities, so a threat name or address
  // cannot add tags to the page.
  EXPECT_EQ(page, "<p>Evil&lt;script&gt;</p><a>http://x/?a=1&amp;b=&quot;2&quot;&#39;</a>{{UNKNOWN}} {{ {{THREAT");
  EXPECT_EQ(RenderPage("", {{"A", "b"}}), "");
  // Every occurrence of a key is replaced, not only the first.
  EXPECT_EQ(RenderPage("{{A}}{{A}}", {{"A", "b"}}), "bb");
}

TEST(IcapTextTest, HeaderValuesCannotEndTheLineOrTheField) {
  EXPECT_EQ(HeaderValue("EICAR-AV-Test"), "EICAR-AV-Test");
  // CR, LF, the semicolon, DEL and each byte of the two-byte é become '_'. Spaces and colons stay.
  EXPECT_EQ(HeaderValue("a\r\nX-Evil: 1; Threat=b\x7f\xc3\xa9"), "a__X-Evil: 1_ Threat=b___");
  EXPECT_EQ(HeaderValue(std::string(500, 'n')).size(), 200u);
}

TEST(IcapTextTest, TheIstagChangesWithEitherVersionAndStaysShort) {
  EXPECT_EQ(IstagFor({}), "VG-none");
  EXPECT_EQ(IstagFor({"3.82", "1.0.0"}), "VG-3.82-1.0.0");
  EXPECT_NE(IstagFor({"3.82", "1.0.0"}), IstagFor({"3.82", "1.0.1"}));
  EXPECT_NE(IstagFor({"3.82", "1.0.0"}), IstagFor({"3.83", "1.0.0"}));
  EXPECT_EQ(IstagFor({"5 1", "\"x\""}), "VG-5_1-_x_");
  std::string a = IstagFor({"5.1.2.3.4.5.6.7", "2026-12-13 data build 4711"});
  std::string b = IstagFor({"5.1.2.3.4.5.6.7", "2026-12-13 data build 4712"});
  // Cutting the tag to 26 characters would drop the differing build number, and the next check
  // rules that out.
  EXPECT_LE(a.size(), 26u);
  EXPECT_NE(a, b);
}

}  // namespace
