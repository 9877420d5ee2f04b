/*
 * Drives the window through each tab, the About dialog and a sample warning box, saving a PNG of
 * each into a folder. It returns 0 only when every image was written. Settle pumps the event loop
 * until the control worker has no outstanding jobs, so each capture shows data that has already
 * been answered.
 */
#include "config/Screenshots.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QMessageBox>
#include <QPixmap>
#include <QTabWidget>
#include <QWidget>

#include <cstdio>

#include "config/AboutDlg.h"
#include "config/ControlWorker.h"
#include "config/MessagePresenter.h"
#include "config/VexconfDlg.h"
#include "config/VexconfTexts.h"

namespace PalderSoftware {

using namespace VexconfTexts;

namespace {

// Lets the window take its answers and lay itself out.
void Settle(CVexconfDlg& window) {
  // The 30-second limit keeps an unresponsive service from hanging the run. The do loop processes
  // events at least once, even when nothing is outstanding.
  QDeadlineTimer limit(30000);
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  } while (window.Worker().Outstanding() > 0 && !limit.hasExpired());
  // A further 300 ms of events lets layout and repainting finish after the last answer arrives.
  QDeadlineTimer pause(300);
  while (!pause.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

bool Save(QWidget& widget, const QString& folder, const char* name) {
  const QString path = QDir(folder).filePath(QString::fromUtf8(name));
  const bool saved = widget.grab().save(path, "PNG");
  std::fprintf(stderr, "%s %s\n", saved ? "wrote" : "could not write", path.toLocal8Bit().constData());
  return saved;
}

}  // namespace

int TakeScreenshots(CVexconfDlg& window, const QString& folder) {
  QDir().mkpath(folder);
  bool saved = true;
  window.show();
  const char* const pages[] = {"vexconf-status.png", "vexconf-settings.png", "vexconf-about.png"};
  for (int i = 0; i < 3; ++i) {
    window.Tabs()->setCurrentIndex(i);
    Settle(window);
    // Save is called first so that one failed write does not skip the later shots; once any write
    // fails, saved stays false.
    saved = Save(window, folder, pages[i]) && saved;
  }
  window.OpenAbout();
  Settle(window);
  saved = Save(*window.AboutDialog(), folder, "vexconf-about-dialog.png") && saved;
  window.AboutDialog()->close();

  // The box is shown with show rather than exec, so the event loop keeps running and the capture
  // can happen while the box is open.
  auto box = CMessageBoxPresenter::Build(&window, Q(kAppTitle), Q(kConnectFailed), MessageIcon::Warning);
  box->show();
  Settle(window);
  saved = Save(*box, folder, "vexconf-message.png") && saved;
  box->close();
  // reject closes the window once every capture has been taken.
  window.reject();
  return saved ? 0 : 1;
}

}  // namespace PalderSoftware
