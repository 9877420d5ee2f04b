// A gateway's process is not root: as a real user in group vexscan (made by
// the test), vexgard-scan initialises and scans with the engine the service
// published, and keeps its engine's state; that user can change nothing the
// service trusts and cannot lead the service through a link in Temp; a user
// in no group is refused.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/registry/ProductKey.h"
#include "common/registry/RegistryKey.h"
#include "common/text/StringConversion.h"
#include "scanner/ScannerTestSupport.h"
#include "support/ChildProcess.h"
#include "support/RunTool.h"
#include "support/TestServers.h"
#include "support/UpdateRepository.h"

using namespace VexgardTest;
namespace fs = std::filesystem;

namespace {

bool Succeeds(const std::string& program, const std::vector<std::string>& args) {
  return RunTool(program, args).status == 0;
}

class UnprivilegedGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "creating users needs root";
    if (!::getgrnam("vexscan")) {
      if (!Succeeds("/usr/sbin/groupadd", {"--system", "vexscan"})) GTEST_SKIP() << "cannot create group vexscan";
      m_createdGroup = true;
    }
    if (!::getgrnam("vexgard")) {
      if (!Succeeds("/usr/sbin/groupadd", {"--system", "vexgard"})) GTEST_SKIP() << "cannot create group vexgard";
      m_createdAdminGroup = true;
    }
    std::string suffix = std::to_string(::getpid());
    m_gatewayUser = "vgscan" + suffix;
    m_outsider = "vgnone" + suffix;
    m_admin = "vgadm" + suffix;
    if (!Succeeds("/usr/sbin/useradd", {"--no-create-home", "--no-user-group", "--gid", "vexscan", "--shell",
                                        "/usr/sbin/nologin", m_gatewayUser}) ||
        !Succeeds("/usr/sbin/useradd", {"--no-create-home", "--no-user-group", "--gid", "nogroup", "--shell",
                                        "/usr/sbin/nologin", m_outsider}) ||
        !Succeeds("/usr/sbin/useradd", {"--no-create-home", "--no-user-group", "--gid", "vexgard", "--shell",
                                        "/usr/sbin/nologin", m_admin})) {
      GTEST_SKIP() << "cannot create users";
    }
  }
  void TearDown() override {
    for (const std::string& user : {m_gatewayUser, m_outsider, m_admin}) {
      if (!user.empty()) RunTool("/usr/sbin/userdel", {user});
    }
    if (m_createdGroup) RunTool("/usr/sbin/groupdel", {"vexscan"});
    if (m_createdAdminGroup) RunTool("/usr/sbin/groupdel", {"vexgard"});
  }

  static unsigned Uid(const std::string& user) { return ::getpwnam(user.c_str())->pw_uid; }
  static unsigned Gid(const std::string& user) { return ::getpwnam(user.c_str())->pw_gid; }
  static std::wstring EnginePath() {
    PalderSoftware::CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, PalderSoftware::ProductKey::kPath, KEY_READ);
    std::wstring value;
    key.QueryString(PalderSoftware::ProductKey::kEnginePath, value, L"");
    return value;
  }
  // The service under this test's root, once it says it runs; null (with
  // the failure recorded) when it does not.
  std::unique_ptr<ChildProcess> StartService() {
    auto service = std::make_unique<ChildProcess>(ToolPath("../updater/Vexfetch"), std::vector<std::string>{"-debug"},
                                                  std::vector<std::string>{"VEXGARD_ROOT=" + root.Path()});
    if (WaitUntil([&] { return service->Output().find("service running.") != std::string::npos; },
                  std::chrono::seconds(60)))
      return service;
    ADD_FAILURE() << "the service did not start\n" << service->Output();
    return nullptr;
  }
  std::unique_ptr<ChildProcess> RestartService(std::unique_ptr<ChildProcess> service) {
    service->Signal(SIGINT);
    EXPECT_EQ(service->Wait(), 0) << service->Output();
    return StartService();
  }
  // A copy anyone may run, wherever the build tree lies.
  std::string Reachable(const std::string& file) {
    std::string copy = root / ("bin/" + fs::path(file).filename().string());
    fs::create_directories(root / "bin");
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
    return copy;
  }

  TempRoot root;
  std::string m_gatewayUser;
  std::string m_outsider;
  std::string m_admin;
  bool m_createdGroup = false;
  bool m_createdAdminGroup = false;
};

TEST_F(UnprivilegedGatewayTest, AMemberOfVexscanScansAndNobodyElseGetsIn) {
  fs::permissions(root.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  std::string install = InstallProductForUpdates(root, "https://127.0.0.1:9/vexfetch/", SAV32CLI_ZIP);
  fs::create_symlink("/usr/bin/7za", install + "/7za");
  auto service = StartService();
  ASSERT_TRUE(service);
  std::wstring published = EnginePath();
  ASSERT_FALSE(published.empty());

  // What the service set at its start.
  gid_t group = ::getgrnam("vexscan")->gr_gid;
  struct Mode {
    std::string path;
    mode_t mode;
    bool gateways = true;  // of group vexscan, else of root's group
  };
  for (const Mode& m : {Mode{root / "var/lib/vexgard", 0750}, Mode{root / "var/lib/vexgard/registry.db", 0640},
                        Mode{root / "var/lib/vexgard/engine-state", 03770},
                        Mode{root / "var/lib/vexgard/engine-state/registry.db", 0660}, Mode{install + "/Temp", 01770},
                        Mode{root / "var/lib/vexgard/private", 0700, false},
                        Mode{root / "var/lib/vexgard/private/registry.db", 0600, false},
                        Mode{install + "/lock", 0640}}) {
    struct stat st {};
    ASSERT_EQ(::lstat(m.path.c_str(), &st), 0) << m.path;
    EXPECT_EQ(st.st_mode & 07777, m.mode) << m.path;
    EXPECT_EQ(st.st_gid, m.gateways ? group : 0) << m.path;
  }

  std::string files = root / "files";
  WriteFile(files + "/clean.txt", "clean");
  WriteFile(files + "/eicar.com", EicarText());
  std::string host = Reachable(VEXGARD_SCAN_TOOL);
  std::string plugin = Reachable(VEXSCAN_PLUGIN);
  std::string vexreg = Reachable(ToolPath("vexreg"));

  // The gateway's user scans with the published engine and keeps its state.
  ToolResult scanned = RunToolAs(Uid(m_gatewayUser), Gid(m_gatewayUser), host, {"--plugin", plugin, files});
  EXPECT_EQ(scanned.status, 1) << scanned.out << scanned.err;
  EXPECT_NE(scanned.out.find("Initialise: 0\n"), std::string::npos) << scanned.out << scanned.err;
  EXPECT_NE(scanned.out.find(files + "/eicar.com: 1 (virus found); virus EICAR-AV-Test"), std::string::npos)
      << scanned.out;
  EXPECT_NE(scanned.out.find(files + "/clean.txt: 0 (no virus found)"), std::string::npos) << scanned.out;
  EXPECT_FALSE(fs::exists(install + "/Temp/VG.lck")) << "the moniker lock file goes with its object";
  ToolResult state = RunToolAs(Uid(m_gatewayUser), Gid(m_gatewayUser), vexreg, {"query", "HKLM\\SOFTWARE\\Sophos\\SAVI\\VG"});
  EXPECT_EQ(state.status, 0) << "the gateway's engine kept its state\n" << state.out << state.err;

  // Cleaning in a folder it may not write makes no copy and changes nothing.
  ToolResult cleaned = RunToolAs(Uid(m_gatewayUser), Gid(m_gatewayUser), host,
                                 {"--plugin", plugin, "--clean", files + "/eicar.com"});
  EXPECT_EQ(cleaned.status, 2);
  EXPECT_NE(cleaned.out.find(files + "/eicar.com: -1 (failure); message Failed to make a temporary copy of the file."),
            std::string::npos)
      << cleaned.out;
  EXPECT_EQ(ReadFile(files + "/eicar.com"), EicarText());

  // It can change nothing the service trusts.
  ToolResult changed = RunToolAs(Uid(m_gatewayUser), Gid(m_gatewayUser), vexreg,
                                 {"add", "HKLM\\SOFTWARE\\Quarrix\\Vexgard", "EnginePath", "REG_SZ", "/tmp/elsewhere"});
  EXPECT_NE(changed.status, 0);
  EXPECT_NE((changed.out + changed.err).find("Access is denied"), std::string::npos) << changed.out << changed.err;
  EXPECT_EQ(EnginePath(), published);

  // A link it plants in Temp where the service keeps its moniker lock file
  // leads the service nowhere: the service takes another name.
  std::string target = root / "planted-target";
  ToolResult planted = RunToolAs(Uid(m_gatewayUser), Gid(m_gatewayUser), "/bin/ln",
                                 {"-s", target, install + "/Temp/Vexgard.lck"});
  ASSERT_EQ(planted.status, 0) << planted.err;
  service = RestartService(std::move(service));
  ASSERT_TRUE(service);
  EXPECT_EQ(service->Output().find("Error loading sophos engine"), std::string::npos) << service->Output();
  EXPECT_FALSE(fs::exists(target)) << "the service followed the planted link";
  EXPECT_TRUE(fs::is_symlink(install + "/Temp/Vexgard.lck"));

  // Someone in no group reads nothing of the registry and is told why.
  ToolResult outsider = RunToolAs(Uid(m_outsider), Gid(m_outsider), host, {"--plugin", plugin, files});
  EXPECT_EQ(outsider.status, 2);
  EXPECT_NE(outsider.out.find("Initialise: -1 Access to the Vexgard registry is denied: the process's user must be "
                              "a member of group vexscan."),
            std::string::npos)
      << outsider.out << outsider.err;
  ToolResult peek = RunToolAs(Uid(m_outsider), Gid(m_outsider), vexreg, {"query", "HKLM\\SOFTWARE\\Quarrix\\Vexgard"});
  EXPECT_NE(peek.status, 0) << peek.out;
  EXPECT_EQ(peek.out.find("ProxyPassword"), std::string::npos);

  service->Signal(SIGINT);
  EXPECT_EQ(service->Wait(), 0);
}

// What each kind of user can and cannot do (docs/SCANNER.md has the table),
// tried as such users against a running service that updates from a real
// server: a member of vexscan scans and keeps its engine state, and whatever
// it plants in the shared folders or the shared state leads nobody astray; a
// member of vexgard uses the control socket and reads nothing else; anyone
// else can do neither, nor hold a lock that stops the store or the service.
TEST_F(UnprivilegedGatewayTest, EachGroupCanDoWhatItIsForAndNothingMore) {
  fs::permissions(root.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  TestCertificates certificates(root / "ca");
  UpdateServer server(root / "www", root / "server", &certificates);
  UpdateRepository repository(root, server, root / "www", SAVI_LIBRARY);
  std::string install = InstallProductForUpdates(root, server.Url("/vexfetch/"), SAV32CLI_ZIP);
  fs::create_symlink("/usr/bin/7za", install + "/7za");
  std::string host = Reachable(VEXGARD_SCAN_TOOL);
  std::string plugin = Reachable(VEXSCAN_PLUGIN);
  std::string vexreg = Reachable(ToolPath("vexreg"));
  std::string vexctl = Reachable(ToolPath("vexctl"));
  std::string files = root / "files";
  WriteFile(files + "/eicar.com", EicarText());
  auto as = [&](const std::string& user, const std::string& program, const std::vector<std::string>& args) {
    return RunToolAs(Uid(user), Gid(user), program, args);
  };
  auto service = StartService();
  ASSERT_TRUE(service);

  // Administrators: the control socket, and nothing else.
  ASSERT_EQ(RunTool(vexctl, {"settings", "--user", "bob", "--password", "s3cret"}).status, 0);
  ToolResult adminStatus = as(m_admin, vexctl, {"status"});
  EXPECT_EQ(adminStatus.status, 0) << adminStatus.out << adminStatus.err;
  EXPECT_NE(as(m_admin, vexreg, {"query", "HKLM\\SOFTWARE\\Quarrix\\Vexgard"}).status, 0);

  // Gateways and everyone else: no control socket.
  for (const std::string& user : {m_gatewayUser, m_outsider})
    EXPECT_NE(as(user, vexctl, {"status"}).status, 0) << user;

  // Gateways read what scanning needs, never the proxy password.
  ToolResult product = as(m_gatewayUser, vexreg, {"query", "HKLM\\SOFTWARE\\Quarrix\\Vexgard"});
  EXPECT_EQ(product.status, 0) << product.err;
  EXPECT_NE(product.out.find("EnginePath"), std::string::npos) << product.out;
  EXPECT_EQ(product.out.find("ProxyPassword"), std::string::npos) << product.out;
  EXPECT_NE(as(m_gatewayUser, vexreg, {"query", "HKLM\\SOFTWARE\\Quarrix\\Vexgard\\Private"}).status, 0);
  EXPECT_NE(as(m_gatewayUser, "/bin/ls", {root / "var/lib/vexgard/private"}).status, 0);

  // Nobody outside the groups can open the store lock or the service's
  // instance lock, so nobody can hold them.
  for (const std::string& lock : {install + "/lock", root / "var/lib/vexgard/private/VexgardUpdater_RPC64.lock"})
    EXPECT_NE(as(m_outsider, "/usr/bin/flock", {"-n", "-s", lock, "true"}).status, 0) << lock;

  // A gateway plants FIFOs and files where the service once kept its
  // downloads, reports and locks, takes the gateways' first moniker with a
  // FIFO, and poisons the shared engine state with rows for every moniker and
  // triggers that ignore deletes.
  for (const char* name : {"engine.zip", "ides.zip", "engine-inventory.txt", "engine-proof.txt", "Vexgard.lck", "VG.lck"})
    ASSERT_EQ(as(m_gatewayUser, "/usr/bin/mkfifo", {install + "/Temp/" + name}).status, 0) << name;
  std::string poison =
      "INSERT OR IGNORE INTO reg_keys(parent, name, path_fold) VALUES (0, 'SOFTWARE', 'SOFTWARE');"
      "CREATE TRIGGER keep_keys BEFORE DELETE ON reg_keys BEGIN SELECT RAISE(IGNORE); END;"
      "CREATE TRIGGER keep_values BEFORE DELETE ON reg_values BEGIN SELECT RAISE(IGNORE); END;";
  for (int n = 1; n < 40; ++n)
    poison += "INSERT OR IGNORE INTO reg_keys(parent, name, path_fold) VALUES (1, 'VG-" + std::to_string(n) +
              "', 'SOFTWARE\\SOPHOS\\SAVI\\VG-" + std::to_string(n) + "');";
  ToolResult scanned = as(m_gatewayUser, host, {"--plugin", plugin, files});  // makes the shared state
  EXPECT_EQ(scanned.status, 1) << scanned.out << scanned.err;
  ToolResult poisoned = as(m_gatewayUser, "/usr/bin/sqlite3", {root / "var/lib/vexgard/engine-state/registry.db", poison});
  ASSERT_EQ(poisoned.status, 0) << poisoned.err;

  // The service starts, updates and publishes as before; the gateways scan.
  service = RestartService(std::move(service));
  ASSERT_TRUE(service);
  EXPECT_EQ(service->Output().find("Error loading sophos engine"), std::string::npos) << service->Output();
  repository.Publish("5.1", "1.01");
  ToolResult update = RunTool(vexctl, {"update"});
  ASSERT_EQ(update.status, 0) << update.err;
  std::string status;
  ASSERT_TRUE(WaitUntil(
      [&] {
        status = RunTool(vexctl, {"status"}).out;
        return status.find("Vexgard updated.") != std::string::npos || status.find("Error") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << status;
  EXPECT_NE(status.find("Vexgard updated."), std::string::npos) << status << service->Output();
  EXPECT_EQ(EnginePath(), PalderSoftware::Utf8ToWide(install + "/Engine/5.1"));
  for (const char* name : {"engine.zip", "Vexgard.lck"}) {
    struct stat st {};
    EXPECT_EQ(::lstat((install + "/Temp/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << name << " was left alone";
  }
  ToolResult after = as(m_gatewayUser, host, {"--plugin", plugin, files});
  EXPECT_EQ(after.status, 1) << after.out << after.err;
  EXPECT_NE(after.out.find("Initialise: 0\n"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("virus EICAR"), std::string::npos) << after.out;
  ToolResult triggers = as(m_gatewayUser, "/usr/bin/sqlite3",
                           {root / "var/lib/vexgard/engine-state/registry.db", "SELECT name FROM sqlite_master WHERE type='trigger'"});
  EXPECT_EQ(triggers.out, "") << "what is not ours was dropped";

  service->Signal(SIGINT);
  EXPECT_EQ(service->Wait(), 0);
}

}  // namespace
