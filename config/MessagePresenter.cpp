/*
 * Builds and runs the real message box behind the presenter interface. Build is kept separate so
 * that a caller can show the box without the blocking exec.
 */
#include "config/MessagePresenter.h"

#include <QMessageBox>

namespace PalderSoftware {

std::unique_ptr<QMessageBox> CMessageBoxPresenter::Build(QWidget* owner, const QString& caption,
                                                         const QString& text, MessageIcon icon) {
  auto box = std::make_unique<QMessageBox>(owner);
  box->setWindowTitle(caption);
  box->setText(text);
  box->setStandardButtons(QMessageBox::Ok);
  // Any value other than Information or Warning maps to NoIcon.
  box->setIcon(icon == MessageIcon::Information ? QMessageBox::Information
               : icon == MessageIcon::Warning   ? QMessageBox::Warning
                                                : QMessageBox::NoIcon);
  return box;
}

void CMessageBoxPresenter::Show(QWidget* owner, const QString& caption, const QString& text, MessageIcon icon) {
  // exec blocks until the box is closed, and the temporary unique_ptr deletes the box when Show
  // returns.
  Build(owner, caption, text, icon)->exec();
}

}  // namespace PalderSoftware
