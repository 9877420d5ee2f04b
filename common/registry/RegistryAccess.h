#pragma once
// Who may read and write the registry's store files. The service gives them
// their modes at start:
//
//   var/lib/vexgard/                       root:<gateways> 0750
//   var/lib/vexgard/registry.db            root:<gateways> 0640  (read only for gateways)
//   var/lib/vexgard/engine-state/          root:<gateways> 3770  (sticky, setgid)
//   var/lib/vexgard/engine-state/registry.db  root:<gateways> 0660
//   var/lib/vexgard/private/               root:root 0700
//   var/lib/vexgard/private/registry.db    root:root 0600
//
// The engine-state file holds the gateways' engine per-client state
// (kEngineStateStoreKey and below), which the engine writes in every process
// that uses it; root processes keep theirs in the private folder and never
// open the shared one through SQLite. The private file holds the secrets
// (kPrivateStoreKey and below). Without a gateways' group only root may use
// any of them.
#include <string>

namespace PalderSoftware {

// The key whose subtree lives in the engine-state file.
inline constexpr const wchar_t* kEngineStateStoreKey = L"SOFTWARE\\Sophos\\SAVI";
// The key whose subtree lives in the private file (var/lib/vexgard/private,
// root only): the proxy password.
inline constexpr const wchar_t* kPrivateStoreKey = L"SOFTWARE\\Quarrix\\Vexgard\\Private";

// Creates the store files when missing and sets the modes above; a
// negative group means there is none. Links are never followed. False with
// the reason when a step fails.
bool SecureRegistryFiles(long gatewayGroup, std::string& error);

}  // namespace PalderSoftware
