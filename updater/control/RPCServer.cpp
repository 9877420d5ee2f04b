/*
 * Implements the control server's life cycle. UseEndpoint takes the per-machine lock and claims
 * the socket path, and RegisterInterface collects services. Listen then builds the gRPC server and
 * has the acceptor hand each socket connection to it. UnregisterAll, also run by the destructor,
 * undoes these steps in reverse. Listen fails while no endpoint has been taken, because the socket
 * path is still empty. Each failure stores an RPC-style status in m_lastStatus and logs it when a
 * logger is set.
 */
#include "updater/control/RPCServer.h"

#include <grp.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files/EnsureDirectory.h"
#include "common/platform/ErrorText.h"
#include "common/platform/MachineRoot.h"
#include "common/platform/SafeOpen.h"
#include "common/platform/Win32Errors.h"
#include "updater/context/LogLevels.h"

namespace PalderSoftware {
namespace {
// Seven tries with a wait only between them: a start waits at most 6 × 1000 ms for an earlier
// holder to give the lock up.
constexpr int kEndpointAttempts = 7;
constexpr DWORD kEndpointRetryMs = 1000;
}  // namespace

CRPCServer::CRPCServer(IClock& clock) : m_clock(clock) {}

CRPCServer::~CRPCServer() { UnregisterAll(); }

std::string CRPCServer::EndpointPath(const std::string& endpoint) {
  return MachineRoot::RuntimeFolder() + "/" + endpoint;
}

bool CRPCServer::UseEndpoint(const std::string& endpoint) {
  std::string path = EndpointPath(endpoint);
  bool locked = false;
  for (int attempt = 1; attempt <= kEndpointAttempts; ++attempt) {
    // The instance lock lives where only this service's user may open it:
    // nobody else can hold it to keep the service from starting.
    std::string lock = MachineRoot::PrivateFolder() + "/" + endpoint + ".lock";
    // Both folders are checked again on every try, so a folder that is missing at the first try
    // does not make all seven tries fail.
    if (EnsureDirectory(MachineRoot::RuntimeFolder(), true) && EnsurePrivateFolder(MachineRoot::PrivateFolder()) &&
        m_endpointLock.TryLock(lock, FileLockMode::Exclusive, false)) {
      locked = true;
      break;
    }
    if (attempt < kEndpointAttempts) m_clock.Wait(kEndpointRetryMs);
  }
  if (!locked) {
    // A sharing violation means another process holds the lock, and it is reported as a duplicate
    // endpoint. Any other error code is kept unchanged.
    m_lastStatus = GetLastError() == ERROR_SHARING_VIOLATION ? RPC_S_DUPLICATE_ENDPOINT : GetLastError();
    if (m_logger)
      m_logger->Log(kLogAlways, "RpcServerUseProtseqEp returned 0x%x - %s\n", static_cast<unsigned>(m_lastStatus),
                    ErrorTextOfCode(m_lastStatus, ErrorStyle::TextOnly).c_str());
    return false;
  }
  // The lock holder owns the socket path: a socket left by a process that
  // died is removed before binding.
  ::unlink(path.c_str());
  m_socketPath = path;
  char host[256] = "localhost";
  ::gethostname(host, sizeof host - 1);
  // For example, host "box" and endpoint "updater" give "ncalrpc:box[updater]".
  m_bindings.push_back(std::string("ncalrpc:") + host + "[" + endpoint + "]");
  m_lastStatus = 0;
  return true;
}

bool CRPCServer::RegisterInterface(grpc::Service* service) {
  if (!service) {
    m_lastStatus = RPC_S_UNKNOWN_IF;
    if (m_logger)
      m_logger->Log(kLogAlways, "RpcServerRegisterIf returned 0x%x - %s\n", static_cast<unsigned>(m_lastStatus),
                    ErrorTextOfCode(m_lastStatus, ErrorStyle::TextOnly).c_str());
    return false;
  }
  m_services.push_back(service);
  return true;
}

bool CRPCServer::Listen() {
  if (m_socketPath.empty()) {
    m_lastStatus = RPC_S_INVALID_BINDING;
    if (m_logger) m_logger->Log(kLogAlways, "RpcServerListen returned: 0x%x\n", static_cast<unsigned>(m_lastStatus));
    return false;
  }
  // Every connection takes a descriptor: as many as the system lets us have.
  RaiseDescriptorLimit();
  grpc::ServerBuilder builder;
  // Services are registered in the order they were given. The builder gets no listening port, so
  // connections reach the server only through the acceptor.
  for (grpc::Service* service : m_services) builder.RegisterService(service);
  m_server = builder.BuildAndStart();
  // The callback keeps this raw pointer. It stays valid because UnregisterAll stops the acceptor
  // before it resets m_server.
  grpc::Server* server = m_server.get();
  if (!m_server || !m_acceptor.Start(m_socketPath, [server](int fd) { grpc::AddInsecureChannelFromFd(server, fd); })) {
    m_server.reset();
    m_lastStatus = RPC_S_CANNOT_SUPPORT;
    if (m_logger) m_logger->Log(kLogAlways, "RpcServerListen returned: 0x%x\n", static_cast<unsigned>(m_lastStatus));
    return false;
  }
  ::chmod(m_socketPath.c_str(), 0660);
  if (group* g = ::getgrnam(kControlGroup)) {
    if (::chown(m_socketPath.c_str(), 0, g->gr_gid) != 0) {
      // Not running as root: the socket stays with this process's user.
    }
  }
  return true;
}

void CRPCServer::UnregisterAll() {
  // The acceptor stops first, so no new connection reaches a server that is shutting down.
  // Shutdown and then Wait let the calls in progress end.
  m_acceptor.Stop();
  if (m_server) {
    m_server->Shutdown();
    m_server->Wait();
    m_server.reset();
  }
  m_services.clear();
  if (!m_socketPath.empty()) ::unlink(m_socketPath.c_str());
  m_socketPath.clear();
  // The lock goes last, so the next holder never finds this process's socket still in place.
  m_endpointLock.Release();
}

}  // namespace PalderSoftware
