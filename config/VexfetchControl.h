#pragma once
// The service's control calls as the tool's pages make them: the methods of
// the RPC client, so that tests can put a scripted service in its place.
// Every method may throw CRPCException; a false answer leaves the calling
// thread's last error text.
#include <cstdint>
#include <string>

#include "rpc/RPCClientArray.h"
#include "rpc/RpcRecords.h"

namespace PalderSoftware {

class IVexfetchControl {
 public:
  virtual ~IVexfetchControl() = default;
  virtual bool GetSophosVersionInfo(std::wstring& engineVersion, std::wstring& datVersion,
                                    std::int32_t& threatsDetected, std::int64_t& releaseDate) = 0;
  virtual bool GetSophosIDEDetails(RPCClient::TRPCClientArray<SophosIDEDetails>& details) = 0;
  virtual void StartUpdate() = 0;
  virtual void CancelUpdate() = 0;
  virtual bool GetUpdaterStatus(std::int64_t& lastUpdate, std::int64_t& nextUpdate, bool& isUpdateRunning,
                                std::wstring& status) = 0;
  virtual bool GetUpdaterLogEntries(RPCClient::TRPCClientArray<SophosLogEntry>& entries) = 0;
  virtual bool GetUpdaterSettings(std::int64_t& updateInterval, std::wstring& proxyServer, std::uint16_t& proxyPort,
                                  std::wstring& proxyUser, bool& liveProtectionEnabled, std::wstring& dnsOverride) = 0;
  virtual bool SetUpdaterSettings(std::int64_t updateInterval, const std::wstring& proxyServer,
                                  std::uint16_t proxyPort, const std::wstring& proxyUser,
                                  const std::wstring& proxyPassword, bool liveProtectionEnabled,
                                  const std::wstring& dnsOverride) = 0;
  // The calling thread's text of the last false answer.
  virtual std::wstring GetLastErrorText() = 0;
};

}  // namespace PalderSoftware
