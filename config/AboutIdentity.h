#pragma once
// The lines that identify the tool, shown alike on the About page and in the
// About dialog: the group caption, the title, the notice and the version.
#include <QString>

namespace PalderSoftware {

struct AboutIdentity {
  QString group;    // "About Vexgard"
  QString title;    // "Vexgard Console 64 bit"
  QString notice;   // the maker's notice line
  QString version;  // "Version " and the program's version
};

AboutIdentity VexconfIdentity();

}  // namespace PalderSoftware
