#pragma once
// The program's icon, drawn at 16, 32, 48 and 64 pixels and built into the
// program.
#include <QIcon>
#include <QPixmap>

namespace PalderSoftware {

QIcon VexconfIcon();
// The drawing nearest the size asked for.
QPixmap VexconfPixmap(int size);

}  // namespace PalderSoftware
