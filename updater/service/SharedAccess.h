#pragma once
// What the gateways' processes (group vexscan) may use of what the service
// keeps, set at every start: they read the registry and write only the
// engine's per-client state (see common/registry/RegistryAccess.h), take the
// store lock shared, and keep their moniker lock files in Temp, a sticky
// folder of root and the group. The service opens its own files in Temp
// without following links, so nothing planted there leads it elsewhere.
#include <string>

namespace PalderSoftware {

inline constexpr const char* kGatewayGroup = "vexscan";

// Failures are returned as text (empty when everything was set).
std::string SecureSharedFiles(const std::wstring& installFolder, const std::wstring& tempFolder);

}  // namespace PalderSoftware
