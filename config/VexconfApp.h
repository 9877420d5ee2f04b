#pragma once
// The program's start-up: a connection test, then the window until the user
// closes it. A service that cannot be reached gives one message box and no
// window. With a screenshot folder, the window instead photographs itself
// into it and closes.
#include <QString>

namespace PalderSoftware {

class IMessagePresenter;
class IVexfetchControl;

class CVexconfApp {
 public:
  CVexconfApp(IVexfetchControl& control, IMessagePresenter& presenter) : m_control(control), m_presenter(presenter) {}

  // The exit status: 0 once the window has closed, 1 when the service could
  // not be reached.
  int Run(const QString& screenshotFolder = {});
  // False, after the connection-failure box, when no call can reach the
  // service. A service that is there but slow to answer passes.
  bool ConnectionTest();

 private:
  IVexfetchControl& m_control;
  IMessagePresenter& m_presenter;
};

}  // namespace PalderSoftware
