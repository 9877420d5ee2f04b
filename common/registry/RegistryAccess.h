#pragma once
// Who may read and write the registry's store files. The service gives them
// their modes at start:
//
//   var/lib/vexgard/                       root:<gateways> 0750
//   var/lib/vexgard/registry.db            root:<gateways> 0640  (read only for gateways)
//   var/lib/vexgard/engine-state/          root:<gateways> 3770  (sticky, setgid)
//   var/lib/vexgard/engine-state/registry.db  root:<gateways> 0660
//
// The second file holds the engine's per-client state (kEngineStateStoreKey
// and below), which the engine writes in every process that uses it,
// gateways included. Without a gateways' group only root may use either.
#include <string>

namespace PalderSoftware {

// The key whose subtree lives in the engine-state file.
inline constexpr const wchar_t* kEngineStateStoreKey = L"SOFTWARE\\Sophos\\SAVI";

// Creates both store files when missing and sets the modes above; a
// negative group means there is none. Links are never followed. False with
// the reason when a step fails.
bool SecureRegistryFiles(long gatewayGroup, std::string& error);

}  // namespace PalderSoftware
