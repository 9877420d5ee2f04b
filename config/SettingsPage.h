#pragma once
// The Settings page: how often the service checks for updates, the proxy it
// reaches the internet through, and LiveProtection with its DNS override.
// It loads the service's settings when it is first shown (the page waits,
// disabled, for the answer) and stores them when the window applies it. A
// load that fails leaves the fields disabled, says why, and offers Retry; a
// page that never showed the service's settings never sends any.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/VexconfPage.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace PalderSoftware {

class CControlWorker;
class IMessagePresenter;

class CSettingsPage : public CVexconfPage {
  Q_OBJECT

 public:
  CSettingsPage(CControlWorker& worker, IMessagePresenter& presenter, QWidget* parent = nullptr);

  void OnSetActive() override;
  const char* HelpTopic() const override;
  // Checks the input, then sends it. A page that never showed the service's
  // settings sends nothing.
  void Apply(std::function<void(bool)> done) override;

  bool Loaded() const { return m_loaded; }
  bool RestartNoticePending() const { return m_restartNotice; }

 signals:
  // After a load's answer (or failure) has been shown.
  void loaded();

 private:
  void Load();
  void EnableGroups(bool enable);
  void ReadControls();
  void WriteControls();
  void UpdateProxyControls();
  void UpdateLiveProtectionControls();
  void EnableControls(bool enable, std::initializer_list<int> ids);
  void OnUseProxy();
  void OnAuthentication();
  void OnLiveProtection();
  void MarkModified() { SetModified(true); }
  void Refuse(const std::string& text, const std::function<void(bool)>& done);

  CControlWorker& m_worker;
  IMessagePresenter& m_presenter;
  QComboBox* m_interval;
  QCheckBox* m_useProxy;
  QLineEdit* m_server;
  QLineEdit* m_port;
  QCheckBox* m_authentication;
  QLineEdit* m_user;
  QLineEdit* m_password;
  QCheckBox* m_liveProtection;
  QLineEdit* m_dnsOverride;
  std::vector<QGroupBox*> m_groups;
  QWidget* m_failureRow;
  QLabel* m_failure;
  QPushButton* m_retry;

  // The values the controls exchange with.
  bool m_useProxyFlag = false;
  std::wstring m_serverText;
  std::int64_t m_portNumber = 80;
  bool m_authenticationFlag = false;
  std::wstring m_userText;
  std::wstring m_passwordText;
  bool m_liveProtectionFlag = false;
  std::wstring m_dnsText;
  bool m_restartNotice = false;

  bool m_loadRequested = false;
  bool m_loaded = false;
};

}  // namespace PalderSoftware
