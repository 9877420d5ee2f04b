#pragma once
// The About page: the tool's title, notice and version, and the list of the
// virus identity files (IDEs) the service's engine has loaded, read again
// each time the page becomes the current tab.
#include "config/VexconfPage.h"

class QTreeWidget;

namespace PalderSoftware {

class CControlWorker;
class IMessagePresenter;

class CAboutPage : public CVexconfPage {
  Q_OBJECT

 public:
  CAboutPage(CControlWorker& worker, IMessagePresenter& presenter, QWidget* parent = nullptr);

  void OnSetActive() override;
  const char* HelpTopic() const override;
  // Asks for the IDE list and shows it in place of the rows shown so far; a
  // call that fails keeps them and says why.
  void RefreshIdeList();

 signals:
  void refreshed();

 private:
  CControlWorker& m_worker;
  IMessagePresenter& m_presenter;
  QTreeWidget* m_ides;
};

}  // namespace PalderSoftware
