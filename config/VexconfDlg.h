#pragma once
// The main window: the Status, Settings and About pages on tabs, with OK,
// Cancel and Apply. Apply is enabled while a page is changed; OK applies,
// then closes; a page that refuses keeps the window open. F1 opens the
// current page's help topic, "About..." the About dialog. All control calls
// run on one worker thread owned by the window.
#include <QDialog>
#include <QPointer>

#include <memory>

#include "config/AboutDlg.h"

class QPushButton;
class QTabWidget;

namespace PalderSoftware {

class CAboutPage;
class CControlWorker;
class CHelpWindow;
class CSettingsPage;
class CStatusPage;
class CVexconfPage;
class IMessagePresenter;
class IVexfetchControl;

class CVexconfDlg : public QDialog {
  Q_OBJECT

 public:
  // helpFolder: where the help topics are; empty means beside the program.
  CVexconfDlg(IVexfetchControl& control, IMessagePresenter& presenter, const QString& helpFolder = {},
              QWidget* parent = nullptr);
  ~CVexconfDlg() override;

  CStatusPage& StatusPage() const { return *m_status; }
  CSettingsPage& SettingsPage() const { return *m_settings; }
  CAboutPage& AboutPage() const { return *m_about; }
  QTabWidget* Tabs() const { return m_tabs; }
  CControlWorker& Worker() const { return *m_worker; }
  QPushButton* OkButton() const { return m_ok; }
  QPushButton* ApplyButton() const { return m_apply; }
  QPushButton* AboutButton() const { return m_aboutButton; }

  void OpenHelpTopic(const QString& topic);
  CHelpWindow* HelpWindow() const { return m_help; }
  // Opens the About dialog (window-modal); the one open, if any.
  void OpenAbout();
  CAboutDlg* AboutDialog() const { return m_aboutDlg; }

  static QString DefaultHelpFolder();

 public slots:
  void done(int result) override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  CVexconfPage* Page(int index) const;
  void PageChanged(int index);
  void ApplyPages(int from, bool closeAfter);
  void SetButtonsEnabled(bool enabled);
  void UpdateApplyButton();

  IMessagePresenter& m_presenter;
  std::unique_ptr<CControlWorker> m_worker;
  QString m_helpFolder;
  QTabWidget* m_tabs;
  CStatusPage* m_status;
  CSettingsPage* m_settings;
  CAboutPage* m_about;
  QPushButton* m_ok;
  QPushButton* m_cancel;
  QPushButton* m_apply;
  QPushButton* m_aboutButton;
  CHelpWindow* m_help = nullptr;
  QPointer<CAboutDlg> m_aboutDlg;
  int m_activeIndex = -1;
  bool m_applying = false;
};

}  // namespace PalderSoftware
