/*
 * Tests error rendering and its neighbours. It checks ErrorTextOfCode in each ErrorStyle, the
 * Winsock name table, and ComErrorDescription using the thread's description once. It also checks
 * Win32ErrorText's prefixed one-line form and narrow, wide and UTF-8 conversion with their fixed
 * error strings. Last, CreateUnique must pick numbered, sanitised file names and give up after a
 * fixed number of tries.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "common/platform/Com.h"
#include "common/files/CreateUnique.h"
#include "common/platform/ErrorText.h"
#include "common/base/ExceptionBase.h"
#include "common/text/StringConversion.h"
#include "support/TempRoot.h"

using namespace PalderSoftware;

namespace {

struct ErrorTextCase {
  DWORD code;
  ErrorStyle style;
  const char* expected;
};

TEST(ErrorText, RendersEachStyle) {
  // Hexadecimal pads to eight digits, so 10061 is 0x0000274d. Winsock names carry no line break,
  // while system messages keep their CRLF. Under Automatic, 5 and 65000 print in decimal while
  // 0x80070005 and 0x12345678 print in hex.
  const ErrorTextCase cases[] = {
      {10061, ErrorStyle::Automatic, "10061 - WSAECONNREFUSED"},
      {10061, ErrorStyle::Hexadecimal, "0x0000274d - WSAECONNREFUSED"},
      {10061, ErrorStyle::TextOnly, "WSAECONNREFUSED"},
      {0x80070005, ErrorStyle::Automatic, "0x80070005 - Access is denied.\r\n"},
      {5, ErrorStyle::Decimal, "5 - Access is denied.\r\n"},
      {5, ErrorStyle::Automatic, "5 - Access is denied.\r\n"},
      {2, ErrorStyle::TextOnly, "The system cannot find the file specified.\r\n"},
      {1722, ErrorStyle::Automatic, "1722 - The RPC server is unavailable.\r\n"},
      {0x80004005, ErrorStyle::Automatic, "0x80004005 - Unspecified error\r\n"},
      {0x12345678, ErrorStyle::Automatic, "0x12345678 - unknown error"},
      {65000, ErrorStyle::Automatic, "65000 - unknown error"},
      {11004, ErrorStyle::TextOnly, "WSANO_DATA"},
      {10000, ErrorStyle::TextOnly, "WSABASEERR"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ErrorTextOfCode(c.code, c.style), c.expected) << "code " << c.code;
}

TEST(ErrorText, WinsockTableCoversExactlyTheNamedCodes) {
  // The contiguous run 10035..10071 is in code order, and the gaps have no name.
  EXPECT_EQ(WinsockErrorName(10035).value(), "WSAEWOULDBLOCK");
  EXPECT_EQ(WinsockErrorName(10060).value(), "WSAETIMEDOUT");
  EXPECT_EQ(WinsockErrorName(10071).value(), "WSAEREMOTE");
  EXPECT_EQ(WinsockErrorName(10101).value(), "WSAEDISCON");
  EXPECT_EQ(WinsockErrorName(11001).value(), "WSAHOST_NOT_FOUND");
  // 5 is outside the Winsock ranges and gets no name.
  for (DWORD missing : {10001u, 10034u, 10072u, 10090u, 10094u, 11000u, 11005u, 5u})
    EXPECT_FALSE(WinsockErrorName(missing).has_value()) << missing;
  int named = 0;
  // 9990 to 11009 brackets both Winsock ranges, so every named code is counted once.
  for (DWORD code = 9990; code < 11010; ++code) named += WinsockErrorName(code).has_value();
  EXPECT_EQ(named, 52);
}

TEST(ErrorText, ComDescriptionPrefersThreadErrorInformationOnce) {
  SetThreadErrorDescription(L"The engine said no");
  EXPECT_EQ(ComErrorDescription(E_FAIL), "The engine said no");
  // Taking it cleared it: the next call falls back to the code's text.
  EXPECT_EQ(ComErrorDescription(E_FAIL), "0x80004005 - Unspecified error\r\n");
  // An empty description counts as none, so the code's own text is used.
  SetThreadErrorDescription(L"");
  EXPECT_EQ(ComErrorDescription(E_NOINTERFACE), "0x80004002 - No such interface supported\r\n");
}

TEST(ErrorText, Win32RenderingCutsAtTheLineBreak) {
  // The CRLF is dropped, and the code is always shown in hex padded to eight digits.
  EXPECT_EQ(Win32ErrorText(std::string("Open failed"), 5), "Open failed: 0x00000005 - Access is denied.");
  // An unknown code reads Unknown Error here, not the unknown error that ErrorTextOfCode gives.
  EXPECT_EQ(Win32ErrorText(std::string("Thing"), 0xDEAD), "Thing: 0x0000dead - Unknown Error");
  EXPECT_EQ(Win32ErrorText(std::wstring(L"Wide"), 2), L"Wide: 0x00000002 - The system cannot find the file specified.");
}

TEST(StringConversion, RoundTripsAndReportsBadInput) {
  // WideFromNarrow and NarrowFromWide follow LC_CTYPE, so a UTF-8 locale is set first.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  EXPECT_EQ(WideFromNarrow("Gr\xC3\xBC\xC3\x9F" "e"), L"Gr\u00FC\u00DFe");
  EXPECT_EQ(NarrowFromWide(L"Gr\u00FC\u00DFe"), "Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(WideFromNarrow(static_cast<const char*>(nullptr)), L"");
  EXPECT_EQ(WideFromNarrow(std::string()), L"");
  // 0xFF never occurs in UTF-8. A failed conversion returns a fixed message rather than an empty
  // string.
  EXPECT_EQ(WideFromNarrow("bad \xFF byte"), L"ERROR in MB->Unicode conversion");
  // 0xD800 is a lone surrogate and has no narrow form.
  EXPECT_EQ(NarrowFromWide(std::wstring(1, static_cast<wchar_t>(0xD800))), "ERROR in Unicode->MB conversion");
  EXPECT_EQ(std::string(kMbToUnicodeError).size(), 31u);

  // The explicit UTF-8 forms do not depend on the locale, and keep NULs.
  std::setlocale(LC_CTYPE, "C");
  EXPECT_EQ(Utf8ToWide("\xE2\x82\xAC"), L"\u20AC");
  EXPECT_EQ(WideToUtf8(L"\u20AC"), "\xE2\x82\xAC");
  std::wstring withNul;
  // The explicit length keeps the embedded NUL in the input.
  ASSERT_TRUE(TryUtf8ToWide(std::string("a\0b", 3), withNul));
  EXPECT_EQ(withNul, std::wstring(L"a\0b", 3));
  // A lone 0xC3 lead byte is an incomplete sequence and fails.
  EXPECT_FALSE(TryUtf8ToWide("\xC3", withNul));
}

TEST(CreateUnique, NumbersAroundTheExtension) {
  VexgardTest::TempRoot root;
  std::wstring dir = Utf8ToWide(root.Path());
  VexgardTest::WriteFile(root / "report.txt", "x");
  VexgardTest::WriteFile(root / "report_1.txt", "x");
  // report.txt and report_1.txt exist, so the number goes before the extension and reaches 2.
  EXPECT_EQ(CreateUnique(dir, L"report.txt"), dir + L"/report_2.txt");
  // Each of ':' and '?' becomes '#'.
  EXPECT_EQ(CreateUnique(dir, L"a:b?.eml"), dir + L"/a#b#.eml");
  VexgardTest::WriteFile(root / ".profile", "x");
  // A leading dot is no extension, so the number goes at the end.
  EXPECT_EQ(CreateUnique(dir, L".profile"), dir + L"/.profile_1");
  // Tab becomes '_', the slash '#', and the accented letter '_'.
  EXPECT_EQ(CreateUnique(dir, L"tab\there/\u00E9"), dir + L"/tab_here#_");
  // An empty name names the folder itself, which exists.
  EXPECT_EQ(CreateUnique(dir, nullptr), dir + L"/_1");
}

TEST(CreateUnique, GivesUpAfterOneHundredAndOneNumbers) {
  VexgardTest::TempRoot root;
  std::wstring dir = Utf8ToWide(root.Path());
  VexgardTest::WriteFile(root / "x.log", "");
  for (int n = 1; n <= 100; ++n) VexgardTest::WriteFile(root / ("x_" + std::to_string(n) + ".log"), "");
  // With x_1 to x_100 taken, x_101 is the last try, and once it exists the next call throws.
  EXPECT_EQ(CreateUnique(dir, L"x.log"), dir + L"/x_101.log");
  VexgardTest::WriteFile(root / "x_101.log", "");
  try {
    CreateUnique(dir, L"x.log");
    FAIL() << "expected an exception";
  } catch (const ExceptionBase& e) {
    EXPECT_EQ(e.Message(), "CreateUnique: Unable to create a unique name for <x.log> in dir <" + root.Path() + ">");
  }
}

}  // namespace
