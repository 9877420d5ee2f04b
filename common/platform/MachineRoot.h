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
// The engine's per-client state (SOFTWARE\Sophos\SAVI and below), which
// gateway processes may write: var/lib/vexgard/engine-state/registry.db
std::string EngineStateRegistryFile();
std::string RuntimeFolder();  // run/vexgard
std::string TrustStore();     // etc/ssl/certs
std::string UnitFolder();     // etc/systemd/system
std::string UpdateKeysFolder();  // etc/vexgard/update-keys

}  // namespace PalderSoftware::MachineRoot
