#pragma once
// Every machine-wide location resolves under one root: the VEXGARD_ROOT
// environment variable when it is set and not empty, "/" otherwise. Tests and
// the demo set it to a temporary folder, so they never touch the real machine.
#include <string>

namespace PalderSoftware::MachineRoot {

// The root folder, without a trailing slash ("" for "/").
std::string Root();
// A machine-wide path ("var/lib/vexgard/registry.db") under the root.
std::string Resolve(const std::string& machinePath);

std::string RegistryFile();   // var/lib/vexgard/registry.db
// What only root may open: the service's downloads, reports, locks and
// secrets, and root's own engine state: var/lib/vexgard/private
std::string PrivateFolder();
// The values no gateway may read (kPrivateStoreKey and below):
// var/lib/vexgard/private/registry.db
std::string PrivateRegistryFile();
// The engine's per-client state (SOFTWARE\Sophos\SAVI and below). Gateway
// processes share var/lib/vexgard/engine-state/registry.db, which they may
// write; root never reads what they write and keeps its own in
// var/lib/vexgard/private/engine-state.db.
std::string EngineStateRegistryFile();
std::string SharedEngineStateRegistryFile();
std::string RuntimeFolder();  // run/vexgard
std::string TrustStore();     // etc/ssl/certs
std::string UnitFolder();     // etc/systemd/system
std::string UpdateKeysFolder();  // etc/vexgard/update-keys

}  // namespace PalderSoftware::MachineRoot
