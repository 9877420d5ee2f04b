/*
 * Builds the Settings tab and moves its values between the controls, a set of member fields and
 * the service. Load fetches the service's settings through the control worker into the members,
 * and WriteControls shows them. User clicks run ReadControls to copy the controls back, then
 * re-enable the dependent rows. Apply reads the controls again, checks port and DNS, blanks values
 * that a cleared checkbox switches off, and sends them through the worker, reporting through its
 * done callback. Nothing is sent until a load has succeeded.
 */
#include "config/SettingsPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <optional>

#include "config/ControlWorker.h"
#include "config/MessagePresenter.h"
#include "config/PageWidgets.h"
#include "config/SettingsRules.h"
#include "config/VexconfTexts.h"

namespace PalderSoftware {

using namespace VexconfTexts;

namespace {

// EnableControls finds widgets by an object name equal to these numbers in decimal, so each number
// must stay unique within the page.
enum ControlId {
  kUseProxyId = 1016,
  kAuthenticationId = 1017,
  kServerId = 1018,
  kPortId = 1019,
  kUserId = 1020,
  kPasswordId = 1021,
  kDnsOverrideId = 1022,
  kIntervalId = 1023,
  kServerLabelId = 1024,
  kPortLabelId = 1025,
  kUserLabelId = 1026,
  kPasswordLabelId = 1027,
  kDnsLabelId = 1028,
  kLiveProtectionId = 1035,
  kLoadFailureId = 1036,
  kRetryId = 1037,
};

// One load's answer; when failure is set, Load ignores the other fields.
struct ServiceSettings {
  std::optional<std::string> failure;
  std::int64_t interval = 0;
  std::wstring server;
  std::uint16_t port = 0;
  std::wstring user;
  bool liveProtection = false;
  std::wstring dnsOverride;
};

ServiceSettings ReadSettings(IVexfetchControl& control) {
  ServiceSettings s;
  s.failure = CControlWorker::Refusal(control, [&] {
    return control.GetUpdaterSettings(s.interval, s.server, s.port, s.user, s.liveProtection, s.dnsOverride);
  });
  return s;
}

// Caption and edit form one row and each gets its own id, so EnableControls can switch both
// together; the buddy lets the caption's shortcut focus the edit.
QLineEdit* AddEditRow(QFormLayout* form, const char* label, int labelId, int editId) {
  auto* edit = WithId(new QLineEdit, editId);
  auto* caption = WithId(new QLabel(Q(label)), labelId);
  caption->setBuddy(edit);
  form->addRow(caption, edit);
  return edit;
}

}  // namespace

CSettingsPage::CSettingsPage(CControlWorker& worker, IMessagePresenter& presenter, QWidget* parent)
    : CVexconfPage(parent), m_worker(worker), m_presenter(presenter) {
  auto* frequencyBox = new QGroupBox(Q(kFrequencyGroup));
  auto* frequencyForm = new QFormLayout(frequencyBox);
  m_interval = WithId(new QComboBox, kIntervalId);
  for (const IntervalChoice& choice : kIntervalChoices)
    m_interval->addItem(Q(choice.text), QVariant::fromValue<qlonglong>(choice.seconds));
  auto* checkLabel = new QLabel(Q(kCheckLabel));
  checkLabel->setBuddy(m_interval);
  frequencyForm->addRow(checkLabel, m_interval);

  auto* internetBox = new QGroupBox(Q(kInternetGroup));
  auto* internetLayout = new QVBoxLayout(internetBox);
  m_useProxy = WithId(new QCheckBox(Q(kUseProxy)), kUseProxyId);
  internetLayout->addWidget(m_useProxy);
  auto* proxyForm = new QFormLayout;
  m_server = AddEditRow(proxyForm, kProxyServerLabel, kServerLabelId, kServerId);
  m_port = AddEditRow(proxyForm, kProxyPortLabel, kPortLabelId, kPortId);
  // The five-digit limit and the digits-only validator confine the field to 0..99999, so a value
  // like 70000 can still be typed and is refused later by PortAccepted in Apply.
  m_port->setMaxLength(5);
  m_port->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_port));
  m_authentication = WithId(new QCheckBox(Q(kProxyAuth)), kAuthenticationId);
  proxyForm->addRow(m_authentication);
  auto* userForm = new QFormLayout;
  userForm->setContentsMargins(20, 0, 0, 0);
  m_user = AddEditRow(userForm, kUserLabel, kUserLabelId, kUserId);
  m_password = AddEditRow(userForm, kPasswordLabel, kPasswordLabelId, kPasswordId);
  m_password->setEchoMode(QLineEdit::Password);
  proxyForm->addRow(userForm);
  proxyForm->setContentsMargins(20, 0, 0, 0);
  internetLayout->addLayout(proxyForm);

  auto* liveBox = new QGroupBox(Q(kLiveProtectionGroup));
  auto* liveLayout = new QVBoxLayout(liveBox);
  m_liveProtection = WithId(new QCheckBox(Q(kLiveProtectionEnabled)), kLiveProtectionId);
  liveLayout->addWidget(m_liveProtection);
  auto* dnsForm = new QFormLayout;
  m_dnsOverride = AddEditRow(dnsForm, kDnsOverrideLabel, kDnsLabelId, kDnsOverrideId);
  liveLayout->addLayout(dnsForm);

  m_failureRow = new QWidget;
  auto* failureLayout = new QHBoxLayout(m_failureRow);
  failureLayout->setContentsMargins(0, 0, 0, 0);
  m_failure = WithId(new QLabel, kLoadFailureId);
  m_failure->setWordWrap(true);
  m_retry = WithId(new QPushButton(Q(kRetry)), kRetryId);
  failureLayout->addWidget(m_failure, 1);
  failureLayout->addWidget(m_retry);
  m_failureRow->hide();
  // EnableGroups switches only these boxes; the failure row and Retry stay usable while they are
  // off.
  m_groups = {frequencyBox, internetBox, liveBox};

  auto* page = new QVBoxLayout(this);
  page->addWidget(m_failureRow);
  page->addWidget(frequencyBox);
  page->addWidget(internetBox);
  page->addWidget(liveBox);
  page->addStretch();

  // The user's own clicks and edits only: loading never marks the page.
  connect(m_useProxy, &QCheckBox::clicked, this, &CSettingsPage::OnUseProxy);
  connect(m_authentication, &QCheckBox::clicked, this, &CSettingsPage::OnAuthentication);
  connect(m_liveProtection, &QCheckBox::clicked, this, &CSettingsPage::OnLiveProtection);
  // Editing the DNS text goes through the checkbox's handler, so it too raises the restart notice.
  connect(m_dnsOverride, &QLineEdit::textEdited, this, &CSettingsPage::OnLiveProtection);
  // activated fires on the user's choice only, not on the setCurrentIndex calls made here and in
  // Load.
  connect(m_interval, &QComboBox::activated, this, &CSettingsPage::MarkModified);
  connect(m_retry, &QPushButton::clicked, this, &CSettingsPage::Load);
  for (QLineEdit* edit : {m_server, m_port, m_user, m_password})
    connect(edit, &QLineEdit::textEdited, this, &CSettingsPage::MarkModified);

  // Shows the defaults (proxy off, port 80, empty texts) and selects no interval until the
  // service's value arrives; the update calls then disable the proxy and DNS rows to match the
  // cleared checkboxes.
  WriteControls();
  m_interval->setCurrentIndex(-1);
  UpdateProxyControls();
  UpdateLiveProtectionControls();
}

const char* CSettingsPage::HelpTopic() const { return kSettingsTopic; }

// Loads on the first activation only; later tab switches keep what the page holds, and Retry is
// the only way to ask again.
void CSettingsPage::OnSetActive() {
  if (m_loadRequested) return;
  m_loadRequested = true;
  Load();
}

void CSettingsPage::EnableGroups(bool enable) {
  for (QGroupBox* group : m_groups) group->setEnabled(enable);
}

void CSettingsPage::Load() {
  EnableGroups(false);
  m_retry->setEnabled(false);
  m_worker.Run<ServiceSettings>(this, ReadSettings, [this](ServiceSettings& s) {
    m_retry->setEnabled(true);
    if (s.failure) {
      // Nothing shown, nothing to send: the fields stay off until a load works.
      m_failure->setText(Q(kSettingsLoadFailed).arg(Q(*s.failure).trimmed()));
      m_failureRow->show();
      emit loaded();
      return;
    }
    m_failureRow->hide();
    // The answer has no proxy or authentication switch: a non-empty server means a proxy, a
    // non-empty user means authentication, and port 0 is shown as 80. Example: empty server and
    // port 0 give an unchecked box with 80 in the field.
    m_useProxyFlag = !s.server.empty();
    m_serverText = s.server;
    m_portNumber = s.port == 0 ? 80 : s.port;
    m_authenticationFlag = !s.user.empty();
    m_userText = s.user;
    // The answer carries no password, so a user name puts kKeepPassword in the field, and Apply
    // sends that back unless the user types over it.
    if (!m_userText.empty()) m_passwordText = kKeepPassword;
    m_liveProtectionFlag = s.liveProtection;
    m_dnsText = s.dnsOverride;
    WriteControls();
    m_interval->setCurrentIndex(IntervalPosition(s.interval));
    // From here Apply sends the page's values; the modified flag is cleared because the controls
    // now match the service.
    m_loaded = true;
    UpdateProxyControls();
    UpdateLiveProtectionControls();
    SetModified(false);
    EnableGroups(true);
    emit loaded();
  });
}

void CSettingsPage::ReadControls() {
  m_useProxyFlag = m_useProxy->isChecked();
  m_serverText = m_server->text().toStdWString();
  // Digits only, at most five: an empty field reads as 0.
  m_portNumber = m_port->text().toLongLong();
  m_authenticationFlag = m_authentication->isChecked();
  m_userText = m_user->text().toStdWString();
  m_passwordText = m_password->text().toStdWString();
  m_liveProtectionFlag = m_liveProtection->isChecked();
  m_dnsText = m_dnsOverride->text().toStdWString();
}

// setText and setChecked raise none of the user signals connected in the constructor, so writing
// never marks the page modified.
void CSettingsPage::WriteControls() {
  m_useProxy->setChecked(m_useProxyFlag);
  m_server->setText(Q(m_serverText));
  m_port->setText(QString::number(m_portNumber));
  m_authentication->setChecked(m_authenticationFlag);
  m_user->setText(Q(m_userText));
  m_password->setText(Q(m_passwordText));
  m_liveProtection->setChecked(m_liveProtectionFlag);
  m_dnsOverride->setText(Q(m_dnsText));
}

void CSettingsPage::EnableControls(bool enable, std::initializer_list<int> ids) {
  for (int id : ids)
    if (auto* control = findChild<QWidget*>(QString::number(id))) control->setEnabled(enable);
}

// The user and password rows need both checkboxes on; the authentication checkbox depends only on
// the proxy.
void CSettingsPage::UpdateProxyControls() {
  EnableControls(m_useProxyFlag, {kServerLabelId, kServerId, kPortLabelId, kPortId, kAuthenticationId});
  EnableControls(m_useProxyFlag && m_authenticationFlag, {kUserLabelId, kUserId, kPasswordLabelId, kPasswordId});
}

void CSettingsPage::UpdateLiveProtectionControls() {
  EnableControls(m_liveProtectionFlag, {kDnsLabelId, kDnsOverrideId});
}

void CSettingsPage::OnUseProxy() {
  SetModified(true);
  ReadControls();
  UpdateProxyControls();
}

void CSettingsPage::OnAuthentication() {
  SetModified(true);
  ReadControls();
  EnableControls(m_useProxyFlag && m_authenticationFlag, {kUserLabelId, kUserId, kPasswordLabelId, kPasswordId});
}

void CSettingsPage::OnLiveProtection() {
  SetModified(true);
  ReadControls();
  UpdateLiveProtectionControls();
  m_restartNotice = true;
}

// Warns, then reports failure through done; the window then stops applying and brings this page
// forward.
void CSettingsPage::Refuse(const std::string& text, const std::function<void(bool)>& done) {
  m_presenter.Show(this, Q(kAppTitle), Q(text), MessageIcon::Warning);
  done(false);
}

void CSettingsPage::Apply(std::function<void(bool)> done) {
  // Nothing shown from the service: whatever the fields hold was never the
  // service's, and sending it would overwrite the service's settings.
  if (!m_loaded) {
    done(true);
    return;
  }
  // Needed first: edits to server, port, user and password only mark the page, leaving their
  // members stale.
  ReadControls();
  if (!PortAccepted(m_useProxyFlag, m_portNumber)) return Refuse(kPortRange, done);
  // The trimmed text is stored back and is what gets sent; an empty text skips the address check.
  m_dnsText = TrimWhite(m_dnsText);
  if (!m_dnsText.empty() && !IsValidDnsOverride(m_dnsText)) return Refuse(kDnsInvalid, done);

  // With no entry selected the service receives -1; otherwise the seconds stored with the entry,
  // e.g. 1800 for the second.
  const std::int64_t interval = m_interval->currentIndex() < 0 ? -1 : m_interval->currentData().toLongLong();
  std::wstring server = m_serverText;
  // With a proxy, PortAccepted has already held the number to 1..65535, so the mask changes
  // nothing; without one the port becomes 0 below.
  std::uint16_t port = static_cast<std::uint16_t>(m_portNumber & 0xFFFF);
  std::wstring user = m_userText;
  std::wstring password = m_passwordText;
  // Values switched off are sent empty, so the next load infers the same checkbox states from
  // them.
  if (!m_authenticationFlag || !m_useProxyFlag) {
    user.clear();
    password.clear();
  }
  if (!m_useProxyFlag) {
    server.clear();
    port = 0;
  }
  const bool liveProtection = m_liveProtectionFlag;
  const std::wstring dns = m_dnsText;
  m_worker.Run<std::optional<std::string>>(
      this,
      [=](IVexfetchControl& control) {
        return CControlWorker::Refusal(control, [&] {
          return control.SetUpdaterSettings(interval, server, port, user, password, liveProtection, dns);
        });
      },
      [this, done](std::optional<std::string>& error) {
        // On refusal the page stays modified and the restart notice stays pending, so a later
        // Apply sends both again.
        if (error) return Refuse(*error, done);
        if (m_restartNotice)
          m_presenter.Show(this, Q(kRestartCaption), Q(kRestartNotice), MessageIcon::Information);
        m_restartNotice = false;
        SetModified(false);
        done(true);
      });
}

}  // namespace PalderSoftware
