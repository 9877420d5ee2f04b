#pragma once
// The window against a scripted service, shown on Qt's offscreen platform,
// with every message box recorded instead of shown; and waiting helpers that
// keep the window's events flowing.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QPushButton>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QTabWidget>

#include <functional>
#include <memory>
#include <vector>

#include "config/ControlWorker.h"
#include "config/MessagePresenter.h"
#include "config/VexconfDlg.h"
#include "config/VexfetchControl.h"
#include "FakeVexfetch.h"

namespace VexgardTest {

struct ShownMessage {
  QString caption;
  QString text;
  PalderSoftware::MessageIcon icon;
};

class CRecordingPresenter : public PalderSoftware::IMessagePresenter {
 public:
  void Show(QWidget*, const QString& caption, const QString& text, PalderSoftware::MessageIcon icon) override {
    shown.push_back({caption, text, icon});
  }
  std::vector<ShownMessage> shown;
};

// Processes the window's events until the condition holds or the limit passes.
inline bool WaitFor(const std::function<bool()>& condition, int limitMs = 10000) {
  QDeadlineTimer limit(limitMs);
  while (!condition()) {
    if (limit.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

class VexconfTest : public ::testing::Test {
 protected:
  // A held call would keep the window's worker from stopping.
  ~VexconfTest() override { m_service.Hold(false); }
  // Opens the window on the given tab and waits for its answers.
  void Open(int tab = 0) {
    m_window = std::make_unique<PalderSoftware::CVexconfDlg>(m_service, m_presenter, HELP_FOLDER);
    m_window->Tabs()->setCurrentIndex(tab);
    m_window->show();
    Settle();
  }
  void Settle() { ASSERT_TRUE(WaitFor([&] { return m_window->Worker().Outstanding() == 0; })); }
  void ShowTab(int tab) {
    m_window->Tabs()->setCurrentIndex(tab);
    Settle();
  }
  template <class Widget = QWidget>
  Widget* Control(int id) const {
    auto* control = m_window->findChild<Widget*>(QString::number(id));
    EXPECT_NE(control, nullptr) << id;
    return control;
  }
  QString Text(int id) const { return Control<QLineEdit>(id)->text(); }
  void Click(QAbstractButton* button) {
    button->click();
    Settle();
  }

  CFakeVexfetch m_service;
  CRecordingPresenter m_presenter;
  std::unique_ptr<PalderSoftware::CVexconfDlg> m_window;
};

}  // namespace VexgardTest
