/*
 * Builds the modal About box from the shared identity row and a single OK button that accepts the
 * dialog.
 */
#include "config/AboutDlg.h"

#include <QDialogButtonBox>
#include <QVBoxLayout>

#include "config/IdentityLines.h"
#include "config/VexconfTexts.h"

namespace PalderSoftware {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(VexconfTexts::Q(VexconfTexts::kAboutDialogCaption));
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(IdentityLines());
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
  // SetFixedSize pins the dialog to its layout's size hint, so the user cannot resize it.
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

}  // namespace PalderSoftware
