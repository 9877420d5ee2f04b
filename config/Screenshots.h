#pragma once
// Photographs of the window for the documentation: each page once its
// answers have arrived, the About dialog and a message box, as PNG files in
// a folder. Returns 0 when every picture was written.
#include <QString>

namespace PalderSoftware {

class CVexconfDlg;

int TakeScreenshots(CVexconfDlg& window, const QString& folder);

}  // namespace PalderSoftware
