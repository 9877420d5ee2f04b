#pragma once
// One binding to the updater service's control interface: a gRPC channel to
// the Unix socket that the string binding "ncalrpc:[<endpoint>]" names under
// the machine root. Keeps each calling thread's last error text and the
// service's pending error text.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/base/ClassNoCopy.h"
#include "common/base/Win32Types.h"
#include "rpc/ThreadStorage.h"

namespace grpc {
class Channel;
}

inline constexpr std::chrono::milliseconds kDefaultCallTimeout{10000};

class CRPCBinding : private PalderSoftware::CClassNoCopy {
 public:
  struct CThreadVariables {
    std::wstring lastErrorText;
    std::optional<std::wstring> pendingServerError;
  };

  CRPCBinding() = default;
  virtual ~CRPCBinding();

  bool Bind(const std::wstring& endpoint);
  bool BindFromString(const std::wstring& stringBinding);
  void FreeBinding();
  // Throws CRPCException "RPC binding is null" when unbound.
  std::shared_ptr<grpc::Channel> GetHandle() const;
  const std::wstring& GetLastErrorText();
  const std::wstring& BoundString() const { return m_boundString; }
  // Every call gives up after this long (default kDefaultCallTimeout); a call
  // past it throws CRPCException saying the service did not answer in time.
  void SetCallTimeout(std::chrono::milliseconds timeout) { m_callTimeout = timeout; }
  std::chrono::milliseconds CallTimeout() const { return m_callTimeout; }

 protected:
  CThreadVariables& ThreadVariables() { return m_threadStorage.Get(); }

 private:
  PalderSoftware::CThreadStorage<CThreadVariables> m_threadStorage;
  DWORD m_status = 0;
  std::shared_ptr<grpc::Channel> m_channel;
  std::wstring m_boundString;
  std::chrono::milliseconds m_callTimeout = kDefaultCallTimeout;
};
