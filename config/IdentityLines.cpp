/*
 * Returns a new unparented row layout with the 32-pixel icon beside the title, notice and version
 * labels. The layout a caller adds it to takes ownership of it.
 */
#include "config/IdentityLines.h"

#include <QLabel>
#include <QVBoxLayout>

#include "config/AboutIdentity.h"
#include "config/PageWidgets.h"
#include "config/VexconfIcon.h"

namespace PalderSoftware {

QHBoxLayout* IdentityLines() {
  const AboutIdentity identity = VexconfIdentity();
  auto* row = new QHBoxLayout;
  auto* icon = new QLabel;
  icon->setPixmap(VexconfPixmap(32));
  icon->setAlignment(Qt::AlignTop);
  row->addWidget(icon);
  auto* lines = new QVBoxLayout;
  lines->addWidget(WithId(new QLabel(identity.title), 1002));
  lines->addWidget(WithId(new QLabel(identity.notice), 1001));
  lines->addWidget(WithId(new QLabel(identity.version), 1000));
  // A stretch of 1 gives the spare width to the text column, so the icon keeps its own size.
  row->addLayout(lines, 1);
  return row;
}

}  // namespace PalderSoftware
