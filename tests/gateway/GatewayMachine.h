#pragma once
// What the gateways' end-to-end tests share: a machine root where a real
// Vexfetch has published the initial engine from a real HTTPS update server
// (the repository publishes more), opened for the gateways' users, and the
// small helpers around it.
#include <memory>
#include <string>

#include "support/ChildProcess.h"
#include "support/RunTool.h"
#include "support/TempRoot.h"
#include "support/TestServers.h"
#include "support/UpdateRepository.h"

namespace VexgardTest {

// The group whose members may use the plug-in, as the package makes it. A
// group made here stays: other tests may be using it by then.
void EnsureGatewayGroup();
// Gives a file or folder to a user and that user's group; throws if it cannot.
void GiveTo(const std::string& path, const char* user);

class CPublishedMachine {
 public:
  // Throws when Vexfetch does not start.
  explicit CPublishedMachine(const TempRoot& root);
  ~CPublishedMachine();  // stops Vexfetch
  CPublishedMachine(const CPublishedMachine&) = delete;
  CPublishedMachine& operator=(const CPublishedMachine&) = delete;

  // Publishes data `version` with one more content pattern, `name`, that
  // finds `marker`, beside the initial engine, and asks Vexfetch to update
  // now; answers what `vexctl update` said.
  ToolResult PublishMarker(const std::string& version, const std::string& name, const std::string& marker);

  std::unique_ptr<TestCertificates> certificates;
  std::unique_ptr<UpdateServer> server;
  std::unique_ptr<UpdateRepository> repository;
  std::string install;
  std::unique_ptr<ChildProcess> vexfetch;

 private:
  const TempRoot& m_root;
};

}  // namespace VexgardTest
