/*
 * Builds the Status tab and keeps it in step with the service. Each Refresh sends ReadStatus to
 * the control worker and hands the returned snapshot to Show, which updates fields, log and button
 * and adjusts the poll timer's pace. Polls from the timer are skipped while a refresh or a
 * start/stop action is outstanding, tracked by m_refreshesOutstanding and m_actionRunning.
 * OnStartStop chains refresh, service call, pause and refresh through callbacks, holding the wait
 * cursor until the last one ends.
 */
#include "config/StatusPage.h"

#include <QApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <optional>
#include <vector>

#include "config/ControlWorker.h"
#include "config/MessagePresenter.h"
#include "config/PageWidgets.h"
#include "config/StatusFormat.h"
#include "config/TimeText.h"
#include "config/VexconfTexts.h"

namespace PalderSoftware {

using namespace VexconfTexts;

// What one refresh read from the service. After a false answer a field
// holds the value its call reset it to.
struct StatusSnapshot {
  std::optional<std::string> failure;
  std::wstring engineVersion;
  std::wstring signatureVersion;
  std::int32_t threats = 0;
  std::int64_t releaseDate = 0;
  std::int64_t lastUpdate = 0;
  std::int64_t nextUpdate = 0;
  bool running = false;
  std::wstring status;
  std::vector<SophosLogEntry> log;
};

namespace {

enum ControlId {
  kLogId = 1004,
  kCurrentStatusId = 1006,
  kLastUpdateId = 1007,
  kNextUpdateId = 1008,
  kEngineVersionId = 1009,
  kSignatureVersionId = 1010,
  kButtonId = 1011,
  kThreatsId = 1012,
  kReleaseDateId = 1013,
};

// Runs on the worker; the three calls share one failure slot, and the log entries are copied out
// after it whatever the outcome.
StatusSnapshot ReadStatus(IVexfetchControl& control) {
  StatusSnapshot s;
  RPCClient::TRPCClientArray<SophosLogEntry> entries;
  s.failure = CControlWorker::Failure([&] {
    control.GetSophosVersionInfo(s.engineVersion, s.signatureVersion, s.threats, s.releaseDate);
    control.GetUpdaterStatus(s.lastUpdate, s.nextUpdate, s.running, s.status);
    control.GetUpdaterLogEntries(entries);
  });
  for (std::uint64_t i = 0; i < entries.Count(); ++i) s.log.push_back(entries[i]);
  return s;
}

}  // namespace

CStatusPage::CStatusPage(CControlWorker& worker, IMessagePresenter& presenter, QWidget* parent)
    : CVexconfPage(parent), m_worker(worker), m_presenter(presenter) {
  auto* versionBox = new QGroupBox(Q(kVersionGroup));
  auto* versionForm = new QFormLayout(versionBox);
  m_engineVersion = AddReadOnlyRow(versionForm, Q(kEngineVersionLabel), kEngineVersionId);
  m_signatureVersion = AddReadOnlyRow(versionForm, Q(kSignatureVersionLabel), kSignatureVersionId);
  m_threats = AddReadOnlyRow(versionForm, Q(kThreatsLabel), kThreatsId);
  m_releaseDate = AddReadOnlyRow(versionForm, Q(kReleaseDateLabel), kReleaseDateId);

  auto* statusBox = new QGroupBox(Q(kUpdateStatusGroup));
  auto* statusLayout = new QVBoxLayout(statusBox);
  auto* statusForm = new QFormLayout;
  m_lastUpdate = AddReadOnlyRow(statusForm, Q(kLastUpdateLabel), kLastUpdateId);
  m_nextUpdate = AddReadOnlyRow(statusForm, Q(kNextUpdateLabel), kNextUpdateId);
  m_currentStatus = AddReadOnlyRow(statusForm, Q(kCurrentStatusLabel), kCurrentStatusId);
  statusLayout->addLayout(statusForm);
  m_button = WithId(new QPushButton(Q(kStartUpdateInitial)), kButtonId);
  auto* buttonRow = new QHBoxLayout;
  buttonRow->addStretch();
  buttonRow->addWidget(m_button);
  statusLayout->addLayout(buttonRow);

  auto* logBox = new QGroupBox(Q(kUpdateLogGroup));
  auto* logLayout = new QVBoxLayout(logBox);
  m_log = WithId(new QPlainTextEdit, kLogId);
  m_log->setReadOnly(true);
  m_log->setLineWrapMode(QPlainTextEdit::NoWrap);
  m_log->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  m_log->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  logLayout->addWidget(m_log);

  auto* page = new QVBoxLayout(this);
  page->addWidget(versionBox);
  page->addWidget(statusBox);
  page->addWidget(logBox, 1);

  connect(m_button, &QPushButton::clicked, this, &CStatusPage::OnStartStop);
  connect(&m_timer, &QTimer::timeout, this, &CStatusPage::RefreshStatus);
}

// Restores the override cursor if an action is still settling, keeping Qt's cursor stack balanced.
CStatusPage::~CStatusPage() { SetWaitCursor(false); }

const char* CStatusPage::HelpTopic() const { return kStatusTopic; }

// The timer starts only after the first answer is shown, and only if the tab is still current by
// then.
void CStatusPage::OnSetActive() {
  m_active = true;
  Refresh([this](bool) {
    if (m_active) StartTimer();
  });
}

void CStatusPage::OnKillActive() {
  m_active = false;
  m_timer.stop();
}

void CStatusPage::RefreshStatus() {
  // Ticks that arrive while a refresh or start/stop is outstanding are dropped, not queued.
  if (m_refreshesOutstanding > 0 || m_actionRunning) return;
  Refresh({});
}

void CStatusPage::Refresh(std::function<void(bool)> then) {
  // Counts calls in flight so polls do not pile up behind a slow service.
  ++m_refreshesOutstanding;
  m_worker.Run<StatusSnapshot>(this, ReadStatus, [this, then](StatusSnapshot& snapshot) {
    --m_refreshesOutstanding;
    const bool shown = Show(snapshot);
    emit refreshed();
    if (then) then(shown);
  });
}

bool CStatusPage::Show(const StatusSnapshot& s) {
  if (s.failure) {
    // One box for an outage, however long; the page keeps asking at the idle
    // pace and comes back by itself once the service answers.
    if (!m_outage) m_presenter.Show(this, Q(kAppTitle), Q(*s.failure), MessageIcon::Warning);
    m_outage = true;
    m_button->setEnabled(false);
    // Restarting at the idle pace also slows a timer that was at the running pace.
    if (m_active) {
      m_timer.stop();
      m_timer.start(kIdlePollMs);
    }
    return false;
  }
  m_outage = false;
  const bool wasRunning = m_running;
  m_running = s.running;
  m_button->setEnabled(true);
  m_button->setText(Q(m_running ? kStopUpdate : kStartUpdate));
  m_logText = PalderSoftware::LogText(s.log);
  // A change of running state restarts the timer at the other pace: 1000 ms while running, 10000
  // ms otherwise.
  if (m_running != wasRunning && m_active) {
    m_timer.stop();
    StartTimer();
  }
  const std::pair<QLineEdit*, std::wstring> fields[] = {
      {m_engineVersion, s.engineVersion},
      {m_signatureVersion, s.signatureVersion},
      {m_threats, ThreatsText(s.threats)},
      {m_releaseDate, LocalTimeText(s.releaseDate, kLongDate)},
      {m_lastUpdate, UpdateTimeText(s.lastUpdate)},
      {m_nextUpdate, UpdateTimeText(s.nextUpdate)},
      {m_currentStatus, OneLine(s.status)},
  };
  // Cursor position 0 shows the start of texts longer than their field.
  for (const auto& [edit, text] : fields) {
    edit->setText(Q(text));
    edit->setCursorPosition(0);
  }
  // The stored text keeps "\r\n"; the editor gets "\n", then scrolls to the end so the last entry
  // is visible.
  m_log->setPlainText(Q(m_logText).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  m_log->moveCursor(QTextCursor::End);
  m_log->ensureCursorVisible();
  return true;
}

void CStatusPage::StartTimer() { m_timer.start(m_running ? kRunningPollMs : kIdlePollMs); }

void CStatusPage::OnStartStop() {
  // m_actionRunning holds from the click until the settling refresh ends, so repeated clicks and
  // timer polls are ignored meanwhile.
  if (m_actionRunning) return;
  m_actionRunning = true;
  const bool remembered = m_running;
  Refresh([this, remembered](bool shown) {
    // The update ended or began meanwhile: the button already says so.
    if (!shown || m_running != remembered) {
      m_actionRunning = false;
      return;
    }
    // Decided from the state just refreshed: a running update is cancelled, otherwise one is
    // started.
    const bool cancel = m_running;
    m_worker.Run<std::optional<std::string>>(
        this,
        [cancel](IVexfetchControl& control) {
          return CControlWorker::Failure([&] { cancel ? control.CancelUpdate() : control.StartUpdate(); });
        },
        [this, cancel](std::optional<std::string>& failure) {
          if (failure) {
            // On failure the action ends at once with a warning; the wait cursor was never set.
            m_timer.stop();
            m_actionRunning = false;
            m_presenter.Show(this, Q(kAppTitle), Q(*failure), MessageIcon::Warning);
            return;
          }
          // A start switches to the running pace straight away, before the service reports
          // running.
          if (!cancel && m_active) m_timer.start(kRunningPollMs);
          SetWaitCursor(true);
          // After kSettleMs one more refresh shows the new state; only then does the cursor return
          // and the button take clicks again.
          QTimer::singleShot(kSettleMs, this, [this] {
            Refresh([this](bool) {
              SetWaitCursor(false);
              m_actionRunning = false;
            });
          });
        });
  });
}

void CStatusPage::SetWaitCursor(bool on) {
  // Skipping repeated calls pairs each setOverrideCursor with exactly one restore.
  if (on == m_waitCursor) return;
  m_waitCursor = on;
  if (on)
    QApplication::setOverrideCursor(Qt::WaitCursor);
  else
    QApplication::restoreOverrideCursor();
}

}  // namespace PalderSoftware
