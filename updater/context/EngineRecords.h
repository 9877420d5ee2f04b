#pragma once
// What the service keeps for the control interface: the published engine's
// identity, its virus-data files, and the recent log messages.
#include <cstdint>
#include <string>
#include <vector>

#include "common/base/Win32Types.h"

namespace PalderSoftware {

struct RecentMessage {
  std::int64_t time;
  std::wstring message;
};

struct EngineInfo {
  std::wstring engineVersion;
  std::wstring datVersion;
  DWORD threatsDetected = 0;
  std::int64_t releaseDate = 0;
};

struct IdeDetails {
  std::wstring name;
  std::wstring type;
  std::int64_t releaseDate = 0;
  std::wstring state;
};

// What an engine says of itself when asked: identity, data files, and whether
// it found its virus data old.
struct EngineInventory {
  EngineInfo info;
  std::vector<IdeDetails> ides;
  bool dataOld = false;
};

}  // namespace PalderSoftware
