#pragma once
// The client of the updater service's control interface: one method per
// procedure. A call that cannot be made throws CRPCException with the
// method's context text and the error's text ("%s. Error %s"); a procedure
// that answers false returns false and leaves the service's error text (or
// "No error message returned") as the thread's last error text.
#include <cstdint>
#include <string>

#include "rpc/RPCBinding.h"
#include "rpc/RPCClientArray.h"
#include "rpc/RpcRecords.h"

namespace PalderSoftware::RPCClient {

class CVexfetchRpc : public CRPCBinding {
 public:
  bool GetSophosVersionInfo(std::wstring& engineVersion, std::wstring& datVersion, std::int32_t& threatsDetected,
                            std::int64_t& releaseDate);
  bool GetSophosIDEDetails(TRPCClientArray<SophosIDEDetails>& details);
  void StartUpdate();
  void CancelUpdate();
  bool GetUpdaterStatus(std::int64_t& lastUpdate, std::int64_t& nextUpdate, bool& isUpdateRunning,
                        std::wstring& status);
  bool GetUpdaterLogEntries(TRPCClientArray<SophosLogEntry>& entries);
  bool GetUpdaterSettings(std::int64_t& updateInterval, std::wstring& proxyServer, std::uint16_t& proxyPort,
                          std::wstring& proxyUser, bool& liveProtectionEnabled, std::wstring& dnsOverride);
  bool SetUpdaterSettings(std::int64_t updateInterval, const std::wstring& proxyServer, std::uint16_t proxyPort,
                          const std::wstring& proxyUser, const std::wstring& proxyPassword,
                          bool liveProtectionEnabled, const std::wstring& dnsOverride);

 private:
  // Runs one call inside the guard; the reply's optional error is kept as
  // the thread's pending server error.
  template <class Reply, class Call>
  void Guarded(const char* context, Reply& reply, Call call);
  bool ServerAnswered(bool result);
};

// The Win32 RPC code for a failed gRPC call.
DWORD RpcCodeOfStatus(int grpcCode, const std::string& message);

}  // namespace PalderSoftware::RPCClient
