#pragma once
// The control interface's server: a gRPC server on the Unix socket
// run/vexgard/<endpoint> under the machine root. One instance per machine:
// the endpoint is taken by an exclusive lock on "<endpoint>.lock" in the
// private folder (nobody else can hold it), tried once a second, seven
// attempts; only the holder removes a stale socket and binds. The socket is
// mode 0660, group "vexgard" when that group exists, so only root and that
// group's members can call the service. Connections are accepted by our own
// listener (CSocketAcceptor), which no flood of connections can stop.
#include <memory>
#include <string>
#include <vector>

#include "common/base/ClassNoCopy.h"
#include "common/platform/Clock.h"
#include "common/platform/FileLock.h"
#include "common/platform/Logging.h"
#include "updater/control/SocketAcceptor.h"

namespace grpc {
class Server;
class Service;
}  // namespace grpc

namespace PalderSoftware {

inline constexpr const char* kControlGroup = "vexgard";

class CRPCServer : private CClassNoCopy {
 public:
  explicit CRPCServer(IClock& clock = SystemClock());
  ~CRPCServer();

  bool UseEndpoint(const std::string& endpoint);
  bool RegisterInterface(grpc::Service* service);
  // Starts serving; returns at once.
  bool Listen();
  // Stops serving after the calls in progress end, and gives the endpoint up.
  void UnregisterAll();
  void SetLogger(ILogging* logger) { m_logger = logger; }
  // The socket path of an endpoint under the machine root.
  static std::string EndpointPath(const std::string& endpoint);

 private:
  IClock& m_clock;
  CFileLock m_endpointLock;
  std::string m_socketPath;
  std::vector<grpc::Service*> m_services;
  std::unique_ptr<grpc::Server> m_server;
  CSocketAcceptor m_acceptor;
  DWORD m_lastStatus = 0;
  ILogging* m_logger = nullptr;
  std::vector<std::string> m_bindings;
};

}  // namespace PalderSoftware
