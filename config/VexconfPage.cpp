/*
 * Records the page's changed state and signals only when that state actually flips.
 */
#include "config/VexconfPage.h"

namespace PalderSoftware {

void CVexconfPage::SetModified(bool modified) {
  if (m_modified == modified) return;
  m_modified = modified;
  emit modifiedChanged(modified);
}

}  // namespace PalderSoftware
