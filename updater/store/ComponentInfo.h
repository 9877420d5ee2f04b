#pragma once
// One package of an update, as the update information names it, with the
// local file it is downloaded to.
#include <string>

namespace PalderSoftware {

struct ComponentInfo {
  std::wstring Name;
  std::wstring URL;
  std::wstring Checksum;
  std::wstring Version;
  std::wstring LocalFile;
  // The package's size in bytes as the update information states it (0: not stated).
  unsigned long long Size = 0;
};

}  // namespace PalderSoftware
