// Vexconf: watches the updater service and edits its settings.
#include <QApplication>

#include "config/MessagePresenter.h"
#include "config/RpcControl.h"
#include "config/VexconfIcon.h"
#include "config/VexconfApp.h"
#include "config/VexconfTexts.h"

int main(int argc, char** argv) {
  // Also takes the user's locale for dates and times.
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Vexconf"));
  QApplication::setWindowIcon(PalderSoftware::VexconfIcon());
  PalderSoftware::CRpcControl control;
  control.Bind(PalderSoftware::VexconfTexts::Q(PalderSoftware::VexconfTexts::kEndpoint).toStdWString());
  PalderSoftware::CMessageBoxPresenter presenter;
  // Set to a folder, the window photographs its pages there and closes.
  return PalderSoftware::CVexconfApp(control, presenter).Run(qEnvironmentVariable("VEXCONF_SCREENSHOTS"));
}
