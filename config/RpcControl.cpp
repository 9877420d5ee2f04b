/*
 * Forwards each control call unchanged to the RPC client member, passing back its return value and
 * output parameters; any exception from the client propagates to the caller.
 */
#include "config/RpcControl.h"

namespace PalderSoftware {

bool CRpcControl::GetSophosVersionInfo(std::wstring& engineVersion, std::wstring& datVersion,
                                       std::int32_t& threatsDetected, std::int64_t& releaseDate) {
  return m_rpc.GetSophosVersionInfo(engineVersion, datVersion, threatsDetected, releaseDate);
}

bool CRpcControl::GetSophosIDEDetails(RPCClient::TRPCClientArray<SophosIDEDetails>& details) {
  return m_rpc.GetSophosIDEDetails(details);
}

// StartUpdate and CancelUpdate give no boolean answer, so a caller can see a failure only as an
// exception from the client.
void CRpcControl::StartUpdate() { m_rpc.StartUpdate(); }

void CRpcControl::CancelUpdate() { m_rpc.CancelUpdate(); }

bool CRpcControl::GetUpdaterStatus(std::int64_t& lastUpdate, std::int64_t& nextUpdate, bool& isUpdateRunning,
                                   std::wstring& status) {
  return m_rpc.GetUpdaterStatus(lastUpdate, nextUpdate, isUpdateRunning, status);
}

bool CRpcControl::GetUpdaterLogEntries(RPCClient::TRPCClientArray<SophosLogEntry>& entries) {
  return m_rpc.GetUpdaterLogEntries(entries);
}

// The settings read back include the proxy user but no password; the password appears only on the
// set path.
bool CRpcControl::GetUpdaterSettings(std::int64_t& updateInterval, std::wstring& proxyServer,
                                     std::uint16_t& proxyPort, std::wstring& proxyUser, bool& liveProtectionEnabled,
                                     std::wstring& dnsOverride) {
  return m_rpc.GetUpdaterSettings(updateInterval, proxyServer, proxyPort, proxyUser, liveProtectionEnabled,
                                  dnsOverride);
}

// The password is passed to the client on every set, alongside the other settings.
bool CRpcControl::SetUpdaterSettings(std::int64_t updateInterval, const std::wstring& proxyServer,
                                     std::uint16_t proxyPort, const std::wstring& proxyUser,
                                     const std::wstring& proxyPassword, bool liveProtectionEnabled,
                                     const std::wstring& dnsOverride) {
  return m_rpc.SetUpdaterSettings(updateInterval, proxyServer, proxyPort, proxyUser, proxyPassword,
                                  liveProtectionEnabled, dnsOverride);
}

}  // namespace PalderSoftware
