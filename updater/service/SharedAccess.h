#pragma once
// What the gateways' processes (group vexscan) may use of what the service
// keeps, set at every start: they read the registry and write only the
// engine's per-client state (see common/registry/RegistryAccess.h), take the
// store lock shared (root:vexscan 0640, so nobody else can hold it), and keep
// their moniker lock files in Temp, a sticky folder of root and the group.
// The service keeps nothing of its own in Temp: its downloads, reports and
// locks are in the private folder (root only), made here too.
#include <string>

namespace PalderSoftware {

inline constexpr const char* kGatewayGroup = "vexscan";

// Failures are returned as text (empty when everything was set).
std::string SecureSharedFiles(const std::wstring& installFolder, const std::wstring& tempFolder);

}  // namespace PalderSoftware
