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
};

}  // namespace PalderSoftware
