#pragma once
// The Status page: the engine and virus data in use, the last and next
// update attempts, what the service does now and its recent log lines, and
// the button that starts or stops an update. While it is the current tab it
// polls the service, every second while an update runs and every ten seconds
// otherwise. A service that stops answering gets one message box and the
// button is disabled; the page keeps asking every ten seconds and recovers by
// itself when the service answers again. Its calls run on the control
// worker; their results are shown here, on the window's thread.
#include <QTimer>

#include <functional>
#include <string>

#include "config/VexconfPage.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace PalderSoftware {

class CControlWorker;
class IMessagePresenter;
struct StatusSnapshot;

class CStatusPage : public CVexconfPage {
  Q_OBJECT

 public:
  static constexpr int kRunningPollMs = 1000;
  static constexpr int kIdlePollMs = 10000;
  // The pause between a start or stop request and the refresh that shows it.
  static constexpr int kSettleMs = 100;

  CStatusPage(CControlWorker& worker, IMessagePresenter& presenter, QWidget* parent = nullptr);
  ~CStatusPage() override;

  void OnSetActive() override;
  void OnKillActive() override;
  const char* HelpTopic() const override;

  // One poll: asks the service unless a refresh or a start/stop action is
  // still outstanding.
  void RefreshStatus();
  // The button: refresh; unless the running state changed meanwhile, ask
  // the service to cancel the running update or to start one; refresh again.
  void OnStartStop();

  const QTimer& RefreshTimer() const { return m_timer; }
  // The log text as built, line ends "\r\n".
  const std::wstring& LogText() const { return m_logText; }

 signals:
  // After each refresh's answer has been shown (or its failure reported).
  void refreshed();

 private:
  void Refresh(std::function<void(bool)> then);
  bool Show(const StatusSnapshot& snapshot);
  void StartTimer();
  void SetWaitCursor(bool on);

  CControlWorker& m_worker;
  IMessagePresenter& m_presenter;
  QLineEdit* m_engineVersion;
  QLineEdit* m_signatureVersion;
  QLineEdit* m_threats;
  QLineEdit* m_releaseDate;
  QLineEdit* m_lastUpdate;
  QLineEdit* m_nextUpdate;
  QLineEdit* m_currentStatus;
  QPushButton* m_button;
  QPlainTextEdit* m_log;
  QTimer m_timer;
  std::wstring m_logText;
  bool m_running = false;
  bool m_active = false;
  bool m_outage = false;  // the last refresh failed, and said so
  bool m_actionRunning = false;
  bool m_waitCursor = false;
  int m_refreshesOutstanding = 0;
};

}  // namespace PalderSoftware
