#pragma once
// One binding to the updater service's control interface: a gRPC channel to
// the Unix socket that the string binding "ncalrpc:[<endpoint>]" names under
// the machine root. Keeps each calling thread's last error text and the
// service's pending error text.
#include <memory>
#include <optional>
#include <string>

#include "common/ClassNoCopy.h"
#include "common/Win32Types.h"
#include "rpc/ThreadStorage.h"

namespace grpc {
class Channel;
}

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

 protected:
  CThreadVariables& ThreadVariables() { return m_threadStorage.Get(); }

 private:
  PalderSoftware::CThreadStorage<CThreadVariables> m_threadStorage;
  DWORD m_status = 0;
  std::shared_ptr<grpc::Channel> m_channel;
  std::wstring m_boundString;
};
