/*
 * Builds the shared end-to-end machine. The constructor opens the root for others, makes sure the
 * vexscan group exists, then creates the certificates, the HTTPS update server, the repository and
 * the installed product, in that order, since each uses the one before it. Last it starts Vexfetch
 * and waits for it to report running. The destructor stops Vexfetch with SIGINT and waits for it
 * to end. PublishMarker builds a data-only package and starts an update through vexctl.
 */
#include "gateway/GatewayMachine.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "engine/EngineTestSupport.h"

namespace VexgardTest {

namespace fs = std::filesystem;

void EnsureGatewayGroup() {
  // The second lookup decides: whatever groupadd did, the group must exist afterwards, or setup
  // stops here.
  if (!::getgrnam("vexscan")) RunTool("/usr/sbin/groupadd", {"--system", "vexscan"});
  if (!::getgrnam("vexscan")) throw std::runtime_error("cannot create the group vexscan");
}

void GiveTo(const std::string& path, const char* user) {
  passwd* account = ::getpwnam(user);
  if (!account) throw std::runtime_error(std::string("there is no user ") + user);
  // The uid and gid both come from the user's passwd entry, so the path goes to the user's primary
  // group.
  if (::chown(path.c_str(), account->pw_uid, account->pw_gid) != 0)
    throw std::runtime_error("cannot give " + path + " to " + user);
}

CPublishedMachine::CPublishedMachine(const TempRoot& root) : m_root(root) {
  // Mode 0755: the owner keeps full rights, while group and others may list and enter the root but
  // not write to it.
  fs::permissions(root.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  EnsureGatewayGroup();  // before Vexfetch starts: it gives the group its folders then
  certificates = std::make_unique<TestCertificates>(root / "ca");
  server = std::make_unique<UpdateServer>(root / "www", root / "server", certificates.get());
  repository = std::make_unique<UpdateRepository>(root, *server, root / "www", SAVI_LIBRARY);
  install = InstallProductForUpdates(root, server->Url("/vexfetch/"), SAV32CLI_ZIP);
  fs::create_symlink("/usr/bin/7za", install + "/7za");
  vexfetch = std::make_unique<ChildProcess>(ToolPath("../updater/Vexfetch"), std::vector<std::string>{"-debug"},
                                            std::vector<std::string>{"VEXGARD_ROOT=" + root.Path()});
  // Readiness is taken from Vexfetch's output; after 60 seconds the output gathered so far goes
  // into the exception.
  if (!WaitUntil([&] { return vexfetch->Output().find("service running.") != std::string::npos; },
                 std::chrono::seconds(60)))
    throw std::runtime_error("Vexfetch did not start: " + vexfetch->Output());
}

CPublishedMachine::~CPublishedMachine() {
  // Nothing to stop when no Vexfetch was started.
  if (!vexfetch) return;
  vexfetch->Signal(SIGINT);
  vexfetch->Wait();
}

ToolResult CPublishedMachine::PublishMarker(const std::string& version, const std::string& name,
                                            const std::string& marker) {
  // Data only: the initial engine again, with data that knows the marker.
  std::string data = m_root / ("build/marker-" + version + ".ide");
  RunOrThrow(SAVI_PACKAGE_SCRIPT, {"data", "--output", data, "--eicar", "EICAR-AV-Test", "--data-version", version,
                                   "--pattern", name, HexText(marker)});
  std::string ide = m_root / ("build/marker-ides-" + version + ".zip");
  RunOrThrow(SAVI_PACKAGE_SCRIPT, {"ide", "--output", ide, "--data", data});
  // The marker data is published beside the same engine package, and the vexctl result is returned
  // unchecked for the caller to judge.
  repository->PublishPackages(SAV32CLI_ZIP, "0", ide, version);
  return RunTool(ToolPath("vexctl"), {"update"});
}

}  // namespace VexgardTest
