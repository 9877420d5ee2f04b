// The Settings page against a scripted service: how it shows the service's
// settings, what it refuses, what it sends, and OK/Apply around it.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "VexconfFixture.h"
#include "config/SettingsPage.h"

using namespace PalderSoftware;
using namespace VexgardTest;

namespace {

// Index of the Settings tab.
constexpr int kSettingsTab = 1;
// Exact texts of the two validation boxes the page shows on Apply.
const char* const kPortText = "The proxy port number must be between 1 and 65535.";
const char* const kDnsText = "DNS Override value must be a valid IPv4 address.";

class SettingsPageTest : public VexconfTest {
 protected:
  // Replaces the text by select, delete and insert rather than setText, so the page treats it as a
  // user change and marks itself modified.
  void Type(int id, const QString& text) {
    auto* edit = Control<QLineEdit>(id);
    edit->setFocus();
    edit->selectAll();
    edit->del();
    edit->insert(text);  // as the user types: textEdited follows
  }
  QComboBox* Interval() { return Control<QComboBox>(1023); }
  QCheckBox* Box(int id) { return Control<QCheckBox>(id); }
  // Apply; true when the page stored its settings.
  bool Apply() {
    // Compares the count of stored settings before and after the click, since Apply's outcome
    // shows only in the fake's record.
    const size_t before = m_service.State().sent.size();
    Click(m_window->ApplyButton());
    return m_service.State().sent.size() > before;
  }
  SentSettings LastSent() { return m_service.State().sent.back(); }
  std::vector<QString> Texts() {
    std::vector<QString> texts;
    for (const auto& m : m_presenter.shown) texts.push_back(m.text);
    return texts;
  }
};

TEST_F(SettingsPageTest, TheServiceIntervalSelectsTheSmallestListedIntervalNotBelowIt) {
  const struct {
    std::int64_t seconds;
    const char* shown;
  } cases[] = {{900, "Every 15 minutes"}, {1000, "Every 30 minutes"}, {5000, "Hourly"},
               {300, "Every 10 minutes"}, {3600, "Hourly"},           {-1, "Hourly"}};
  for (const auto& c : cases) {
    m_service.With([&](FakeServiceState& s) { s.interval = c.seconds; });
    Open(kSettingsTab);
    EXPECT_EQ(Interval()->currentText(), c.shown) << c.seconds;
    EXPECT_FALSE(m_window->ApplyButton()->isEnabled()) << "loading marks nothing modified";
  }
}

TEST_F(SettingsPageTest, ThePortIsCheckedOnlyWhenAProxyIsUsed) {
  const struct {
    bool proxy;
    const char* port;
    bool accepted;
    std::uint16_t sent;
  } cases[] = {{true, "0", false, 0},     {true, "65536", false, 0},  {true, "", false, 0},
               {true, "1", true, 1},      {true, "65535", true, 65535}, {false, "0", true, 0},
               {false, "65536", true, 0}, {false, "", true, 0}};
  for (const auto& c : cases) {
    m_presenter.shown.clear();
    m_service.With([](FakeServiceState& s) {
      s.server = L"proxy.local";
      s.port = 3128;
    });
    Open(kSettingsTab);
    // The script has a server, so box 1016 starts checked; clicking it turns the proxy off.
    if (!c.proxy) Box(1016)->click();
    Type(1019, c.port);
    EXPECT_EQ(Apply(), c.accepted) << c.proxy << " " << c.port;
    if (c.accepted) {
      EXPECT_TRUE(m_presenter.shown.empty());
      EXPECT_EQ(LastSent().port, c.sent);
      EXPECT_EQ(LastSent().server, c.proxy ? L"proxy.local" : L"");
      // Once stored the page is no longer modified, so Apply is disabled again.
      EXPECT_FALSE(m_window->ApplyButton()->isEnabled());
    } else {
      EXPECT_EQ(Texts(), std::vector<QString>{kPortText});
      EXPECT_TRUE(m_window->ApplyButton()->isEnabled()) << "a refused page stays modified";
    }
  }
}

TEST_F(SettingsPageTest, TheDnsOverrideMustBeAnIPv4Address) {
  const struct {
    const char* typed;
    const wchar_t* sent;  // null: refused
  } cases[] = {{"  10.0.0.1  ", L"10.0.0.1"}, {"255.0.0.0", L"255.0.0.0"}, {"001.002.003.004", L"001.002.003.004"},
               {"", L""},                     {"0.1.2.3", nullptr},        {"1.2.3.256", nullptr},
               {"1.2.3", nullptr},            {"1.2.3.4.5", nullptr},      {"1.2.3.4x", nullptr}};
  for (const auto& c : cases) {
    m_presenter.shown.clear();
    // LiveProtection is on in the script, since the DNS field is only enabled with it.
    m_service.With([](FakeServiceState& s) { s.liveProtection = true; });
    Open(kSettingsTab);
    Type(1022, c.typed);
    EXPECT_EQ(Apply(), c.sent != nullptr) << c.typed;
    if (c.sent) {
      EXPECT_EQ(LastSent().dns, c.sent) << c.typed;
    } else {
      ASSERT_FALSE(m_presenter.shown.empty()) << c.typed;
      EXPECT_EQ(m_presenter.shown[0].text, kDnsText) << c.typed;
    }
  }
}

TEST_F(SettingsPageTest, AStoredPasswordShowsAsThePlaceholderAndIsSentUntouched) {
  m_service.With([](FakeServiceState& s) {
    s.server = L"proxy.local";
    s.port = 0;
    s.user = L"bob";
    s.interval = 900;
  });
  Open(kSettingsTab);
  // The password field shows the placeholder text, and a stored user checks box 1017 and enables
  // the user field.
  EXPECT_EQ(Text(1021), "<zpmossyr>");
  EXPECT_EQ(Text(1019), "80") << "port 0 shows as 80";
  EXPECT_TRUE(Box(1017)->isChecked());
  EXPECT_TRUE(Control(1020)->isEnabled());
  Type(1019, "3128");
  Click(m_window->OkButton());
  ASSERT_EQ(m_service.State().sent.size(), 1u);
  SentSettings sent = LastSent();
  // The placeholder goes back as the password untouched, along with the typed port and the loaded
  // interval.
  EXPECT_EQ(sent.password, L"<zpmossyr>");
  EXPECT_EQ(sent.user, L"bob");
  EXPECT_EQ(sent.port, 3128);
  EXPECT_EQ(sent.interval, 900);
  EXPECT_FALSE(m_window->isVisible()) << "OK applies, then closes";
}

TEST_F(SettingsPageTest, UncheckingAuthenticationSendsNoUserAndNoPassword) {
  m_service.With([](FakeServiceState& s) {
    s.server = L"proxy.local";
    s.port = 8080;
    s.user = L"bob";
  });
  Open(kSettingsTab);
  // Clearing authentication disables the user field but keeps its text.
  Box(1017)->click();
  EXPECT_FALSE(Control(1020)->isEnabled());
  EXPECT_EQ(Text(1020), "bob") << "the fields still show them";
  ASSERT_TRUE(Apply());
  // With authentication off, user and password go out empty though the fields still show the old
  // user.
  EXPECT_EQ(LastSent().user, L"");
  EXPECT_EQ(LastSent().password, L"");
  EXPECT_EQ(LastSent().server, L"proxy.local");
}

TEST_F(SettingsPageTest, TheRestartNoticeFollowsOnlyASuccessfulApplyOfALiveProtectionChange) {
  Open(kSettingsTab);
  // The DNS field follows box 1035: off as loaded, on after the click.
  EXPECT_FALSE(Control(1022)->isEnabled());
  Box(1035)->click();
  EXPECT_TRUE(Control(1022)->isEnabled());

  // A refused store shows the service's own text under the console caption and keeps the restart
  // notice pending for the next Apply.
  m_service.With([](FakeServiceState& s) { s.refuseSettings = L"The DNS override may not hold control characters."; });
  EXPECT_FALSE(Apply());
  ASSERT_EQ(m_presenter.shown.size(), 1u);
  EXPECT_EQ(m_presenter.shown[0].text, "The DNS override may not hold control characters.");
  EXPECT_EQ(m_presenter.shown[0].caption, "Vexgard Console");
  EXPECT_TRUE(m_window->SettingsPage().RestartNoticePending());

  m_presenter.shown.clear();
  m_service.With([](FakeServiceState& s) { s.refuseSettings.reset(); });
  ASSERT_TRUE(Apply());
  // Only the successful Apply shows the restart notice, as an information box with its own
  // caption.
  ASSERT_EQ(m_presenter.shown.size(), 1u);
  EXPECT_EQ(m_presenter.shown[0].caption, "Service restart required");
  EXPECT_EQ(m_presenter.shown[0].text,
            "You must restart the Engine service of Quarrix products for changes to LiveProtection to have effect.");
  EXPECT_EQ(m_presenter.shown[0].icon, MessageIcon::Information);
  EXPECT_TRUE(LastSent().liveProtection);

  // Another change that is not LiveProtection: no notice.
  m_presenter.shown.clear();
  // setCurrentIndex emits no activated signal, so it is emitted by hand as a user's choice would;
  // index 2 sends 900 seconds.
  Interval()->setCurrentIndex(2);
  emit Interval()->activated(2);
  ASSERT_TRUE(Apply());
  EXPECT_TRUE(m_presenter.shown.empty());
  EXPECT_EQ(LastSent().interval, 900);
}

TEST_F(SettingsPageTest, APageThatShowedNothingFromTheServiceSendsNothing) {
  // Never opened.
  Open(0);
  // OK with the Settings page never shown closes the window and sends nothing.
  Click(m_window->OkButton());
  EXPECT_FALSE(m_window->isVisible());
  // Opened, but the settings could not be read: the page says why, its
  // fields stay off, and OK must not overwrite the service's settings.
  m_service.With([](FakeServiceState& s) { s.down = true; });
  Open(kSettingsTab);
  EXPECT_TRUE(m_presenter.shown.empty()) << "the page itself says it, no box";
  auto* failure = Control<QLabel>(1036);
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->isVisible());
  EXPECT_EQ(failure->text().toStdString(),
            "The settings could not be read from the service: Failed to get Sophos updater settings. Error 1722 - "
            "The RPC server is unavailable.");
  EXPECT_FALSE(Interval()->isEnabled());
  EXPECT_FALSE(Box(1016)->isEnabled()) << "nothing to change before the service's values are shown";
  // The service is back before OK, so it is the page itself that holds back settings it never
  // loaded.
  m_service.With([](FakeServiceState& s) { s.down = false; });
  Click(m_window->OkButton());
  EXPECT_TRUE(m_service.State().sent.empty());
}

TEST_F(SettingsPageTest, RetryLoadsTheSettingsOnceTheServiceAnswers) {
  m_service.With([](FakeServiceState& s) { s.down = true; });
  Open(kSettingsTab);
  ASSERT_TRUE(Control<QLabel>(1036)->isVisible());
  m_service.With([](FakeServiceState& s) {
    s.down = false;
    s.server = L"proxy.example";
    s.port = 3128;
  });
  // Button 1037 retries the load; on success the failure label hides and the fields take the
  // service's values.
  Click(Control<QPushButton>(1037));
  EXPECT_FALSE(Control<QLabel>(1036)->isVisible());
  EXPECT_TRUE(Interval()->isEnabled());
  EXPECT_EQ(Text(1018), "proxy.example");
  // Now a change is the service's values and the change, nothing else.
  Box(1035)->click();
  ASSERT_TRUE(Apply());
  ASSERT_EQ(m_service.State().sent.size(), 1u);
  EXPECT_EQ(LastSent().server, L"proxy.example");
  EXPECT_EQ(LastSent().port, 3128);
}

TEST_F(SettingsPageTest, AnUnreachableServiceKeepsTheWindowOpen) {
  Open(kSettingsTab);
  // One change, so OK has something to send.
  Box(1016)->click();
  m_service.With([](FakeServiceState& s) { s.down = true; });
  // The store fails with the service down: the error box appears, the window stays open, and Apply
  // stays enabled so the change is not lost.
  Click(m_window->OkButton());
  EXPECT_TRUE(m_window->isVisible());
  ASSERT_EQ(m_presenter.shown.size(), 1u);
  EXPECT_EQ(m_presenter.shown[0].text,
            "Failed to set Sophos updater settings. Error 1722 - The RPC server is unavailable.\r\n");
  EXPECT_TRUE(m_window->ApplyButton()->isEnabled());
}

}  // namespace
