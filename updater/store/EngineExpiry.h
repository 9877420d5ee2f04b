#pragma once
// Old engines leave the store after every update check: the published engine
// and the two highest others stay, the rest are deleted. Folders whose files
// are in use stay until a later run.
#include <string>

namespace PalderSoftware {

struct UpdateJob;

// The sort key of an engine folder name: the leading number, the number after
// the first ".", and the number after the first "-" (-1 without one).
struct EngineDirKey {
  long first = 0;
  long second = 0;
  long suffix = -1;
  explicit EngineDirKey(const std::string& name);
  auto operator<=>(const EngineDirKey&) const = default;
};

void ExpireEngines(const UpdateJob& job);

}  // namespace PalderSoftware
