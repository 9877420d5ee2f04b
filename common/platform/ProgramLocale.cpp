#include "common/platform/ProgramLocale.h"

#include <langinfo.h>

#include <clocale>
#include <cstring>

namespace PalderSoftware {

void InitProgramLocale() {
  const char* chosen = std::setlocale(LC_ALL, "");
  const char* codeset = chosen ? nl_langinfo(CODESET) : nullptr;
  if (!codeset || std::strcmp(codeset, "UTF-8") != 0) {
    if (!std::setlocale(LC_ALL, "C.UTF-8")) std::setlocale(LC_CTYPE, "C.UTF-8");
  }
  // Numbers and messages stay in the plain form whatever the environment says.
  std::setlocale(LC_NUMERIC, "C");
}

}  // namespace PalderSoftware
