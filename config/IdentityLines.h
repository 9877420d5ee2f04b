#pragma once
// The icon beside the tool's three identifying lines (title 1002, notice
// 1001, version 1000), as the About page and the About dialog show them.
#include <QHBoxLayout>

namespace PalderSoftware {

QHBoxLayout* IdentityLines();

}  // namespace PalderSoftware
