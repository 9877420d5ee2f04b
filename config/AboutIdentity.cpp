/*
 * Assembles the four identity strings from text templates, filling them with the product caption,
 * the bitness text and the product version read from version information.
 */
#include "config/AboutIdentity.h"

#include "common/base/VersionInfo.h"
#include "config/VexconfTexts.h"

namespace PalderSoftware {

using namespace VexconfTexts;

AboutIdentity VexconfIdentity() {
  const QString product = Q(kSheetCaption);
  return {Q(kAboutGroup).arg(product), Q(kTitleFormat).arg(product, Q(kBitness)), Q(kNotice),
          Q(kVersionFormat).arg(QString::fromStdString(CVersionInfo("Vexconf").ProductVersion()))};
}

}  // namespace PalderSoftware
