/*
 * Tests the settings loader against a registry kept under a temporary root: defaults and folder
 * creation, interval clamping, start-up failure texts, proxy password storage, and live-protection
 * values. It also tests the free functions ScramblePassword, UnscramblePassword and DurationText.
 * RecordingLog and RecordingEvents keep every text CUpdaterSettings reports, so tests compare
 * exact messages and counts. One fake clock feeds both the text log and the settings, so stored
 * times and log file names follow the time the test sets. m_settings is built from references to
 * the log, events, text log, lock and clock, which are all declared before it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdarg>

#include "common/servicehost/EventLog.h"
#include "common/registry/ProductKey.h"
#include "common/registry/RegistryKey.h"
#include "common/text/StringConversion.h"
#include "common/text/StringFormat.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"
#include "updater/context/DurationText.h"
#include "updater/context/PasswordScrambler.h"
#include "updater/context/UpdaterSettings.h"

using namespace PalderSoftware;
namespace PK = PalderSoftware::ProductKey;

namespace {

// Keeps each formatted log line so tests can compare exact texts and how many were written.
class RecordingLog : public IServiceLog {
 public:
  void Log(DWORD level, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    lines.push_back(FormatStringV(format, args));
    va_end(args);
  }
  std::vector<std::string> lines;
};

// Opens the event log when constructed and keeps every message text; an empty list means nothing
// was reported.
class RecordingEvents : public CDTLEventLog {
 public:
  RecordingEvents() : CDTLEventLog(L"Settings test", {}) { Open(); }
  void OnMessage(const std::string& text) override { messages.push_back(text); }
  std::vector<std::string> messages;
};

class SettingsTest : public ::testing::Test {
 protected:
  // The text log's four numbers become the "Product Version 1.1.5.1710" header that TextLogTest
  // expects at the top of each file.
  SettingsTest() : m_textLog(1, 1, 5, 1710, m_clock), m_settings(m_log, m_events, m_textLog, m_lock, m_clock) {}

  // LoadSettings fails, naming a missing extractor, when the 7za file is absent, so an empty file
  // is enough to pass that check.
  void Install() {
    m_install = m_root / "opt/vexgard";
    VexgardTest::WriteFile(m_install + "/7za", "");
    Key().SetString(PK::kInstallPath, Utf8ToWide(m_install));
  }
  // The key is created on first use and then cached; closing m_key makes the next call create it
  // again.
  CRegistryKey& Key() {
    if (!m_key.IsOpen()) m_key.Create(HKEY_LOCAL_MACHINE, PK::kPath, KEY_ALL_ACCESS);
    return m_key;
  }
  // The key only root may read, where the password lives.
  CRegistryKey& Secrets() {
    if (!m_secrets.IsOpen()) m_secrets.Create(HKEY_LOCAL_MACHINE, PK::kPrivatePath, KEY_ALL_ACCESS);
    return m_secrets;
  }

  VexgardTest::TempRoot m_root;
  VexgardTest::FakeClock m_clock;
  CRegistryKey m_secrets;
  RecordingLog m_log;
  RecordingEvents m_events;
  CCriticalSection m_lock;
  CTextLog m_textLog;
  CUpdaterSettings m_settings;
  CRegistryKey m_key;
  std::string m_install;
};

TEST_F(SettingsTest, LoadsDefaultsAndMakesFolders) {
  Install();
  ASSERT_TRUE(m_settings.LoadSettings()) << (m_events.messages.empty() ? "" : m_events.messages.back());
  const SettingsBlock& b = m_settings.Block();
  EXPECT_EQ(b.logDirectory, Utf8ToWide(m_install + "/Logs"));
  EXPECT_EQ(b.tempDirectory, Utf8ToWide(m_install + "/Temp"));
  EXPECT_EQ(b.extractorPath, Utf8ToWide(m_install + "/7za"));
  EXPECT_EQ(b.updateUrl, kDefaultUpdateUrl);
  // With no stored interval the default is 3600 seconds.
  EXPECT_EQ(b.updateInterval, 3600);
  EXPECT_EQ(b.lastUpdate, 0);
  EXPECT_EQ(b.nextUpdate, 0);
  // TextLogTest shows that under this mask, level-1 lines reach the file only when console echo is
  // on.
  EXPECT_EQ(m_textLog.Mask(), 0xFFFFFFFEu);
  struct stat st;
  EXPECT_EQ(::stat((m_install + "/Logs").c_str(), &st), 0);
  EXPECT_EQ(::stat((m_install + "/Temp").c_str(), &st), 0);
  // The file name carries the month and day of the fake clock.
  EXPECT_NE(m_textLog.CurrentFile().find("/Logs/VexfetchDec12.log"), std::string::npos);
}

TEST_F(SettingsTest, ClampsTheIntervalAndDistrustsFutureTimes) {
  Install();
  struct Case {
    DWORD stored;
    std::int64_t loaded;
  };
  // Stored intervals are clamped into 600..3600: 86400 becomes 3600, while 0, 60 and 599 become
  // 600. nextUpdate is lastUpdate plus the loaded interval, so a stored 60 gives (now - 60) + 600
  // = now + 540.
  for (Case c : {Case{86400, 3600}, Case{60, 600}, Case{0, 600}, Case{3600, 3600}, Case{599, 600}, Case{1800, 1800}}) {
    Key().SetDword(PK::kUpdateInterval, c.stored);
    Key().SetDword(PK::kLastUpdate, static_cast<DWORD>(m_clock.Now() - 60));
    ASSERT_TRUE(m_settings.LoadSettings());
    EXPECT_EQ(m_settings.Block().updateInterval, c.loaded) << c.stored;
    EXPECT_EQ(m_settings.Block().nextUpdate, m_clock.Now() - 60 + c.loaded);
  }
  // A last-update time an hour in the future is not believed, and both times are reset to 0.
  Key().SetDword(PK::kLastUpdate, static_cast<DWORD>(m_clock.Now() + 3600));
  ASSERT_TRUE(m_settings.LoadSettings());
  EXPECT_EQ(m_settings.Block().lastUpdate, 0);
  EXPECT_EQ(m_settings.Block().nextUpdate, 0);

  std::string error;
  // The setter clamps like the loader, writes 600 back to the registry and logs it through
  // DurationText as "10 mins".
  ASSERT_TRUE(m_settings.SetUpdateInterval(0, error));
  EXPECT_EQ(m_settings.Block().updateInterval, 600);
  DWORD stored = 0;
  Key().QueryDword(PK::kUpdateInterval, stored, 0);
  EXPECT_EQ(stored, 600u);
  EXPECT_EQ(m_log.lines.back(), "Update interval: 10 mins");
  // 0x100000E10 cut to 32 bits is 0xE10, which is 3600 and inside the range, so it is kept as it
  // is.
  ASSERT_TRUE(m_settings.SetUpdateInterval(0x100000E10LL, error)) << "only the low 32 bits count";
  EXPECT_EQ(m_settings.Block().updateInterval, 3600);
}

TEST_F(SettingsTest, StartUpFailuresNameTheirCause) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* expected;
  };
  // A null expected text means only a prefix is compared, because the system's reason after the
  // dash varies.
  const Case cases[] = {
      {"no product key", [] {},
       "Configuration error: Failed to open key 'SOFTWARE\\Quarrix\\Vexgard', 2 - The system cannot find the file "
       "specified.\n"},
      {"no install path", [this] { Key(); },
       "Configuration error: Failed to query value 'InstallPath', 2 - The system cannot find the file specified.\n"},
      {"no extractor",
       [this] {
         Install();
         ::unlink((m_install + "/7za").c_str());
       },
       "Configuration error: 7zip executable missing\n"},
      {"log folder is a file",
       [this] {
         Install();
         // The logs value is relative and resolves under the install path, as the expected message
         // shows.
         Key().SetString(PK::kLogs, L"LogsFile");
         VexgardTest::WriteFile(m_install + "/LogsFile", "not a folder");
       },
       nullptr},
  };
  for (const auto& c : cases) {
    // Each case gets a new TempRoot, and the cached key is closed so Key() creates it again
    // instead of reusing the previous case's handle.
    VexgardTest::TempRoot root;
    m_key.Close();
    m_events.messages.clear();
    c.arrange();
    // Every failure must also leave a message in the event log.
    EXPECT_FALSE(m_settings.LoadSettings()) << c.what;
    ASSERT_FALSE(m_events.messages.empty()) << c.what;
    if (c.expected) {
      EXPECT_EQ(m_events.messages.back(), c.expected) << c.what;
    } else {
      // rfind starting at position 0 can only match at the very start, so this is a prefix test.
      EXPECT_EQ(m_events.messages.back().rfind("Configuration error: Path '" + m_install + "/LogsFile' cannot be created - ", 0),
                0u)
          << m_events.messages.back();
    }
  }
}

TEST_F(SettingsTest, ProxyPasswordsAreScrambledAndKept) {
  Install();
  ASSERT_TRUE(m_settings.LoadSettings());
  std::string error;
  // The password goes, scrambled, into the private key; the last string argument sets the DNS
  // override.
  ASSERT_TRUE(m_settings.SetProxySettings(L"proxy.local", 3128, L"alice", L"s\u00E9cret", true, L"10.0.0.53", error));
  std::wstring stored;
  Secrets().QueryString(PK::kProxyPassword, stored);
  // The stored text must not contain the plain tail of the password.
  EXPECT_EQ(stored.find(L"cret"), std::wstring::npos);
  std::wstring exposed;
  EXPECT_FALSE(Key().QueryString(PK::kProxyPassword, exposed, L"")) << "never where gateways can read it";
  EXPECT_EQ(m_settings.Block().proxyPassword, L"s\u00E9cret");

  // The marker keeps the password, in memory and stored.
  m_clock.AdvanceSeconds(5);
  ASSERT_TRUE(m_settings.SetProxySettings(L"proxy2.local", 8080, L"bob", kKeepPasswordMarker, false, L"", error));
  std::wstring after;
  Secrets().QueryString(PK::kProxyPassword, after);
  EXPECT_EQ(after, stored);
  EXPECT_EQ(m_settings.Block().proxyPassword, L"s\u00E9cret");
  EXPECT_EQ(m_settings.Block().proxyServer, L"proxy2.local");
  // The false argument turned live protection off, and the empty DNS argument removed the
  // override.
  EXPECT_FALSE(m_settings.LiveProtectionEnabled());
  EXPECT_EQ(m_settings.DnsOverride(), L"") << "an empty override removes the value";

  // A restart reads the same password back.
  ASSERT_TRUE(m_settings.LoadSettings());
  EXPECT_EQ(m_settings.Block().proxyPassword, L"s\u00E9cret");
  EXPECT_EQ(m_settings.Block().proxyPort, 8080);

  // 127 bytes of text fit; 128 do not, and nothing is written then.
  ASSERT_TRUE(m_settings.SetProxySettings(L"p", 1, L"u", std::wstring(127, L'x'), true, L"", error));
  EXPECT_FALSE(m_settings.SetProxySettings(L"changed", 2, L"v", std::wstring(128, L'x'), true, L"", error));
  EXPECT_EQ(error, "Unable to update proxy password.");
  std::wstring server;
  Key().QueryString(PK::kProxyServer, server);
  EXPECT_EQ(server, L"p");
  EXPECT_EQ(m_settings.Block().proxyPassword, std::wstring(127, L'x'));

  // A password an earlier version left in the product key moves to the private key.
  Secrets().DeleteValue(PK::kProxyPassword, false);
  Key().SetString(PK::kProxyPassword, stored);
  ASSERT_TRUE(m_settings.LoadSettings());
  EXPECT_EQ(m_settings.Block().proxyPassword, L"s\u00E9cret");
  EXPECT_FALSE(Key().QueryString(PK::kProxyPassword, exposed, L""));
  Secrets().QueryString(PK::kProxyPassword, after);
  EXPECT_EQ(after, stored);
}

TEST_F(SettingsTest, UndecodablePasswordIsReportedOnceAndIgnored) {
  Install();
  // Each malformed text loads as an empty password, with exactly one event and one log line per
  // load.
  for (const wchar_t* bad : {L"QUI=", L"!", L"\t \r\n"}) {
    Secrets().SetString(PK::kProxyPassword, bad);
    m_events.messages.clear();
    m_log.lines.clear();
    ASSERT_TRUE(m_settings.LoadSettings());
    EXPECT_EQ(m_settings.Block().proxyPassword, L"");
    ASSERT_EQ(m_events.messages.size(), 1u);
    EXPECT_EQ(m_events.messages[0], "Invalid proxy password");
    EXPECT_EQ(m_log.lines, std::vector<std::string>{"Invalid proxy password"});
  }
  std::wstring still;
  Secrets().QueryString(PK::kProxyPassword, still);
  EXPECT_EQ(still, L"\t \r\n") << "the stored value is left alone";
}

TEST_F(SettingsTest, LiveProtectionValuesAndDefaults) {
  Install();
  ASSERT_TRUE(m_settings.LoadSettings());
  EXPECT_TRUE(m_settings.LiveProtectionEnabled()) << "absent reads as on";
  EXPECT_EQ(m_settings.DnsOverride(), L"");
  m_settings.SetLiveProtectionValue(PK::kSxlServerList, L"a.example;b.example");
  EXPECT_EQ(m_settings.Block().sxlServerList, L"a.example;b.example");
  m_settings.SetLiveProtectionValue(PK::kSxlServerList, L"");
  m_settings.SetLiveProtectionValue(PK::kSxlServerList, L"");  // already absent: no error
  EXPECT_EQ(m_settings.Block().sxlServerList, L"");
  EXPECT_TRUE(m_events.messages.empty());
  std::wstring value;
  // Setting an empty value deletes the registry value rather than storing an empty string.
  EXPECT_FALSE(Key().QueryString(PK::kSxlServerList, value, L""));
}

TEST(PasswordScrambler, RoundTripsWithASaltPerSecond) {
  for (const std::wstring& plain : {std::wstring(L""), std::wstring(L"p@ss word"), std::wstring(L"\u20AC\u00FC"),
                                    std::wstring(127, L'z')}) {
    std::wstring first, second, back;
    // The second argument is the salt time in seconds; neighbouring seconds must give different
    // stored texts that both decode to the same password.
    ASSERT_TRUE(ScramblePassword(plain, 1000, first));
    ASSERT_TRUE(ScramblePassword(plain, 1001, second));
    EXPECT_NE(first, second);
    ASSERT_TRUE(UnscramblePassword(first, back));
    EXPECT_EQ(back, plain);
    // Blanks and line breaks inside the stored text are skipped.
    std::wstring spaced = first.substr(0, 3) + L" \r\n" + first.substr(3);
    ASSERT_TRUE(UnscramblePassword(spaced, back));
    EXPECT_EQ(back, plain);
  }
  std::wstring out;
  EXPECT_FALSE(ScramblePassword(std::wstring(64, L'\u00E9'), 1, out)) << "64 two-byte characters are 128 bytes";
  EXPECT_FALSE(UnscramblePassword(L"QUJD", out)) << "three bytes are too few";
  EXPECT_FALSE(UnscramblePassword(std::wstring(180, L'A'), out)) << "135 bytes are too many";
}

TEST(DurationText, FormsThePartsThatAreNotZero) {
  const std::pair<QWORD, const char*> cases[] = {
      {3600, "1 hours"},        {600, "10 mins"},      {3725, "1 hours, 2 mins, 5 secs"},
      {0, ""},                  {59, "59 secs"},       {86400, "1 day"},
      {2 * 86400 + 61, "2 days, 1 mins, 1 secs"},      {90000, "1 day, 1 hours"},
  };
  // Parts that are zero are left out, and 0 gives an empty string. Only "day" changes for the
  // plural. For example, 3725 = 3600 + 120 + 5 reads "1 hours, 2 mins, 5 secs", and 90000 = 86400
  // + 3600 reads "1 day, 1 hours".
  for (const auto& [seconds, text] : cases) EXPECT_EQ(DurationText(seconds), text) << seconds;
}

}  // namespace
