#pragma once
// The product registry key that the service, the plug-in and the tools share,
// and the names of its values.

namespace PalderSoftware::ProductKey {

inline constexpr const wchar_t* kPath = L"SOFTWARE\\Quarrix\\Vexgard";

inline constexpr const wchar_t* kInstallPath = L"InstallPath";
inline constexpr const wchar_t* kLogs = L"Logs";
inline constexpr const wchar_t* kLogMask = L"LogMask";
inline constexpr const wchar_t* kTemp = L"Temp";
inline constexpr const wchar_t* kUpdateUrl = L"UpdateURL";
inline constexpr const wchar_t* kUpdateInterval = L"UpdateInterval";
inline constexpr const wchar_t* kLastUpdate = L"LastUpdate";
inline constexpr const wchar_t* kProxyServer = L"ProxyServer";
inline constexpr const wchar_t* kProxyPort = L"ProxyPort";
inline constexpr const wchar_t* kProxyUser = L"ProxyUser";
inline constexpr const wchar_t* kProxyPassword = L"ProxyPassword";
inline constexpr const wchar_t* kLiveProtectionEnabled = L"LiveProtectionEnabled";
inline constexpr const wchar_t* kDnsOverride = L"SXLDNSIP1";
inline constexpr const wchar_t* kSxlHexIdCustomer = L"SXLHexIDCustomer";
inline constexpr const wchar_t* kSxlServerList = L"SXLServerList";
inline constexpr const wchar_t* kSxlTopLevelDomain = L"SXLTopLevelDomain";
// Read by the scanner plug-in only.
inline constexpr const wchar_t* kCxMailEnabled = L"CXMailEnabled";
inline constexpr const wchar_t* kSxlHexIdMachine = L"SXLHexIDMachine";
inline constexpr const wchar_t* kSxlTimeout = L"SXLTimeout";
inline constexpr const wchar_t* kSxlTtlFile = L"SXLTTLFile";
inline constexpr const wchar_t* kSxlMaxSessions = L"SXLMaxSessions";
inline constexpr const wchar_t* kEnginePath = L"EnginePath";
inline constexpr const wchar_t* kEngineHash = L"EngineHash";
inline constexpr const wchar_t* kIdeHash = L"IDEHash";
// The most a package may unpack to, in MiB (DWORD; 2048 when absent).
inline constexpr const wchar_t* kMaxUnpackedMB = L"MaxUnpackedMB";
// What was published (written with the hashes) and the newest update
// information accepted: a replayed older document, or a lower version, is
// refused unless AllowDowngrade (DWORD) is 1.
inline constexpr const wchar_t* kEngineVersion = L"EngineVersion";
inline constexpr const wchar_t* kIdeVersion = L"IDEVersion";
inline constexpr const wchar_t* kUpdateInfoIssued = L"UpdateInfoIssued";
inline constexpr const wchar_t* kAllowDowngrade = L"AllowDowngrade";

// The subkey that only root may read (the private store file): the proxy
// password lives here, never in the product key that gateways read.
inline constexpr const wchar_t* kPrivatePath = L"SOFTWARE\\Quarrix\\Vexgard\\Private";

}  // namespace PalderSoftware::ProductKey
