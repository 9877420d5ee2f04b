#pragma once
// The small modal About dialog: the icon, the tool's title, notice and
// version lines, and OK.
#include <QDialog>

namespace PalderSoftware {

class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace PalderSoftware
