/*
 * Builds the program icon from PNG files compiled into the Qt resources, one per size in kSizes.
 * VexconfPixmap draws from that icon at a requested size.
 */
#include "config/VexconfIcon.h"

#include <QString>

namespace PalderSoftware {
namespace {

// Each size needs a resource file of its own; for example, 32 looks for :/icons/vexconf-32.png.
constexpr int kSizes[] = {16, 32, 48, 64};

QString IconFile(int size) { return QStringLiteral(":/icons/vexconf-%1.png").arg(size); }

}  // namespace

QIcon VexconfIcon() {
  QIcon icon;
  for (int size : kSizes) icon.addFile(IconFile(size), QSize(size, size));
  return icon;
}

QPixmap VexconfPixmap(int size) { return VexconfIcon().pixmap(size, size); }

}  // namespace PalderSoftware
