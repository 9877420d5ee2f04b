#pragma once
// What the end-to-end tests of a real Vexfetch stand on: an installed
// product whose updater asks a test update server, and a repository on that
// server into which engine and virus-data (IDE) versions are published with
// the project's own package scripts. Failures throw std::runtime_error with
// the failing program's output.
#include <string>
#include <vector>

#include "support/TempRoot.h"
#include "support/TestServers.h"

namespace VexgardTest {

// The install folder (returned) with the initial engine package, named in
// the product key with the update address; the last update is "just now",
// so that checks run only when asked for. The caller provides the extractor.
std::string InstallProductForUpdates(const TempRoot& root, const std::string& updateUrl,
                                     const std::string& initialPackage);

class UpdateRepository {
 public:
  // documentRoot: the folder the server serves. Builds the virus-data file
  // the IDE packages carry; saviLibrary is the engine library the engine
  // packages carry.
  UpdateRepository(const TempRoot& root, const UpdateServer& server, const std::string& documentRoot,
                   const std::string& saviLibrary);
  // Makes these versions the current ones; each package is built once.
  void Publish(const std::string& engineVersion, const std::string& ideVersion);
  // Publishes an engine package built elsewhere.
  void PublishPackages(const std::string& engine, const std::string& engineVersion, const std::string& ide,
                       const std::string& ideVersion);
  const std::string& DataFile() const { return m_data; }

 private:
  const TempRoot& m_root;
  const UpdateServer& m_server;
  std::string m_documentRoot;
  std::string m_library;
  std::string m_data;
};

// Runs a program and throws unless it exits with 0.
void RunOrThrow(const std::string& program, const std::vector<std::string>& args);

}  // namespace VexgardTest
