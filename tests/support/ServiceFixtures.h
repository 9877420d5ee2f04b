#pragma once
// What a test of the updater service needs around it: an installed product
// under the current machine root, and update steps that do nothing.
#include <string>

#include "common/registry/ProductKey.h"
#include "common/registry/RegistryKey.h"
#include "common/text/StringConversion.h"
#include "support/TempRoot.h"
#include "updater/context/UpdateSteps.h"

namespace VexgardTest {

// An install folder with an extractor stand-in, named in the product key as
// InstallPath; returns the folder.
inline std::string InstallProduct(const TempRoot& root) {
  std::string install = root / "opt/vexgard";
  WriteFile(install + "/7za", "");
  PalderSoftware::CRegistryKey key;
  key.Create(HKEY_LOCAL_MACHINE, PalderSoftware::ProductKey::kPath, KEY_ALL_ACCESS);
  key.SetString(PalderSoftware::ProductKey::kInstallPath, PalderSoftware::Utf8ToWide(install));
  return install;
}

class NoUpdateSteps : public PalderSoftware::IUpdateSteps {
 public:
  void InstallInitialEngine(const PalderSoftware::UpdateJob&) override {}
  void QueryEngineInfo(const PalderSoftware::UpdateJob&) override {}
  void CheckForUpdates(const PalderSoftware::UpdateJob&) override {}
  void ExpireEngines(const PalderSoftware::UpdateJob&) override {}
};

}  // namespace VexgardTest
