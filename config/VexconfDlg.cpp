/*
 * Builds the main window around three tabs that share one control worker and one message
 * presenter, and drives the pages' life cycle. Only one tab is active at a time: PageChanged
 * deactivates the previous page before activating the new one, showEvent activates the first page
 * once the window is visible, and done deactivates whatever is current. OK and Apply walk the
 * pages in tab order through their asynchronous Apply callbacks, and the Apply button follows the
 * pages' modified flags.
 */
#include "config/VexconfDlg.h"

#include <QAction>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QHBoxLayout>
#include <QPushButton>
#include <QShortcut>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "config/AboutDlg.h"
#include "config/AboutPage.h"
#include "config/ControlWorker.h"
#include "config/HelpWindow.h"
#include "config/SettingsPage.h"
#include "config/StatusPage.h"
#include "config/VexconfIcon.h"
#include "config/VexconfTexts.h"

namespace PalderSoftware {

using namespace VexconfTexts;

CVexconfDlg::CVexconfDlg(IVexfetchControl& control, IMessagePresenter& presenter, const QString& helpFolder,
                         QWidget* parent)
    : QDialog(parent),
      m_presenter(presenter),
      m_worker(std::make_unique<CControlWorker>(control)),
      m_helpFolder(helpFolder.isEmpty() ? DefaultHelpFolder() : helpFolder) {
  setWindowTitle(Q(kSheetCaption) + Q(kTitleSuffix));
  setWindowIcon(VexconfIcon());

  m_tabs = new QTabWidget;
  // Tab order is also the order ApplyPages stores the pages in: Status, Settings, About.
  m_status = new CStatusPage(*m_worker, presenter);
  m_settings = new CSettingsPage(*m_worker, presenter);
  m_about = new CAboutPage(*m_worker, presenter);
  m_tabs->addTab(m_status, Q(kStatusCaption));
  m_tabs->addTab(m_settings, Q(kSettingsCaption));
  m_tabs->addTab(m_about, Q(kAboutCaption));

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply);
  m_ok = buttons->button(QDialogButtonBox::Ok);
  m_cancel = buttons->button(QDialogButtonBox::Cancel);
  m_apply = buttons->button(QDialogButtonBox::Apply);
  m_aboutButton = new QPushButton(Q(kAboutEntry));
  m_aboutButton->setAutoDefault(false);
  auto* buttonRow = new QHBoxLayout;
  buttonRow->addWidget(m_aboutButton);
  buttonRow->addWidget(buttons, 1);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_tabs, 1);
  layout->addLayout(buttonRow);

  // The same entry on the context menu of the tabs.
  auto* aboutAction = new QAction(Q(kAboutEntry), this);
  m_tabs->tabBar()->addAction(aboutAction);
  m_tabs->tabBar()->setContextMenuPolicy(Qt::ActionsContextMenu);

  connect(m_ok, &QPushButton::clicked, this, [this] { ApplyPages(0, true); });
  connect(m_apply, &QPushButton::clicked, this, [this] { ApplyPages(0, false); });
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_aboutButton, &QPushButton::clicked, this, &CVexconfDlg::OpenAbout);
  connect(aboutAction, &QAction::triggered, this, &CVexconfDlg::OpenAbout);
  connect(m_tabs, &QTabWidget::currentChanged, this, &CVexconfDlg::PageChanged);
  // A change in any page's modified flag re-evaluates the Apply button across all pages.
  for (int i = 0; i < m_tabs->count(); ++i)
    connect(Page(i), &CVexconfPage::modifiedChanged, this, &CVexconfDlg::UpdateApplyButton);
  auto* help = new QShortcut(QKeySequence::HelpContents, this);
  connect(help, &QShortcut::activated, this,
          [this] { OpenHelpTopic(QString::fromUtf8(Page(m_tabs->currentIndex())->HelpTopic())); });

  UpdateApplyButton();
  resize(540, 600);
}

// The worker goes first: no call completes into a page being destroyed.
CVexconfDlg::~CVexconfDlg() { m_worker.reset(); }

QString CVexconfDlg::DefaultHelpFolder() {
  return QDir(QCoreApplication::applicationDirPath()).filePath(Q(kHelpFolder));
}

// Assumes every tab is a CVexconfPage, as the three added in the constructor are.
CVexconfPage* CVexconfDlg::Page(int index) const { return static_cast<CVexconfPage*>(m_tabs->widget(index)); }

void CVexconfDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Also runs when the window is shown again after done has reset the index to -1.
  if (m_activeIndex < 0) PageChanged(m_tabs->currentIndex());
}

void CVexconfDlg::PageChanged(int index) {
  if (!isVisible()) return;  // the first page becomes active when the window shows
  if (m_activeIndex >= 0 && m_activeIndex != index) Page(m_activeIndex)->OnKillActive();
  m_activeIndex = index;
  Page(index)->OnSetActive();
}

void CVexconfDlg::done(int result) {
  // Deactivating on close stops, for instance, the Status page's polling timer.
  if (m_activeIndex >= 0) Page(m_activeIndex)->OnKillActive();
  m_activeIndex = -1;
  QDialog::done(result);
}

// Stores page from, then continues with from + 1 inside that page's callback, so pages are applied
// one at a time. Example: if Settings (index 1) refuses, Status has been applied and About has
// not, the buttons come back and tab 1 is shown; OK closes only once from reaches 3, the tab
// count.
void CVexconfDlg::ApplyPages(int from, bool closeAfter) {
  if (from == 0) {
    // A second OK or Apply during a run is ignored.
    if (m_applying) return;
    m_applying = true;
    SetButtonsEnabled(false);
  }
  if (from == m_tabs->count()) {
    m_applying = false;
    SetButtonsEnabled(true);
    if (closeAfter) accept();
    return;
  }
  Page(from)->Apply([this, from, closeAfter](bool stored) {
    if (stored) return ApplyPages(from + 1, closeAfter);
    m_applying = false;
    SetButtonsEnabled(true);
    m_tabs->setCurrentIndex(from);
  });
}

void CVexconfDlg::SetButtonsEnabled(bool enabled) {
  m_ok->setEnabled(enabled);
  m_cancel->setEnabled(enabled);
  if (enabled)
    UpdateApplyButton();
  else
    m_apply->setEnabled(false);
}

// Apply is enabled when any page is modified, never while a run is in progress.
void CVexconfDlg::UpdateApplyButton() {
  bool modified = false;
  for (int i = 0; i < m_tabs->count(); ++i) modified = modified || Page(i)->IsModified();
  m_apply->setEnabled(modified && !m_applying);
}

void CVexconfDlg::OpenHelpTopic(const QString& topic) {
  // One help window, created on first use and reused for every topic.
  if (!m_help) m_help = new CHelpWindow(this);
  m_help->ShowTopic(m_helpFolder, topic);
}

void CVexconfDlg::OpenAbout() {
  // At most one About dialog: none is made while one is held; it deletes itself on close, and
  // open() shows it window-modal.
  if (m_aboutDlg) return;
  m_aboutDlg = new CAboutDlg(this);
  m_aboutDlg->setAttribute(Qt::WA_DeleteOnClose);
  m_aboutDlg->open();
}

}  // namespace PalderSoftware
