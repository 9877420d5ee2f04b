/*
 * Adapts the RPC client to the IVexfetchControl interface, so the worker and pages can run against
 * it or against a substitute. Bind connects the client to an endpoint and has to succeed before
 * any call can work. Each interface method forwards to the client member, and GetLastErrorText
 * supplies the text that Refusal shows for a false answer.
 */
#pragma once
// The control calls over the real RPC client, bound to the service's local
// endpoint.
#include "config/VexfetchControl.h"
#include "rpc/VexfetchRpc.h"

namespace PalderSoftware {

class CRpcControl : public IVexfetchControl {
 public:
  // A failed bind leaves the client unbound: every call then throws.
  bool Bind(const std::wstring& endpoint) { return m_rpc.Bind(endpoint); }

  bool GetSophosVersionInfo(std::wstring& engineVersion, std::wstring& datVersion, std::int32_t& threatsDetected,
                            std::int64_t& releaseDate) override;
  bool GetSophosIDEDetails(RPCClient::TRPCClientArray<SophosIDEDetails>& details) override;
  void StartUpdate() override;
  void CancelUpdate() override;
  bool GetUpdaterStatus(std::int64_t& lastUpdate, std::int64_t& nextUpdate, bool& isUpdateRunning,
                        std::wstring& status) override;
  bool GetUpdaterLogEntries(RPCClient::TRPCClientArray<SophosLogEntry>& entries) override;
  bool GetUpdaterSettings(std::int64_t& updateInterval, std::wstring& proxyServer, std::uint16_t& proxyPort,
                          std::wstring& proxyUser, bool& liveProtectionEnabled, std::wstring& dnsOverride) override;
  bool SetUpdaterSettings(std::int64_t updateInterval, const std::wstring& proxyServer, std::uint16_t proxyPort,
                          const std::wstring& proxyUser, const std::wstring& proxyPassword, bool liveProtectionEnabled,
                          const std::wstring& dnsOverride) override;
  std::wstring GetLastErrorText() override { return m_rpc.GetLastErrorText(); }

 private:
  // The client is held by value, so it lives and dies with this control object.
  RPCClient::CVexfetchRpc m_rpc;
};

}  // namespace PalderSoftware
