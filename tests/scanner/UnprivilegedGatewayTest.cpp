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
    std::string suffix = std::to_string(::getpid());
    m_gatewayUser = "vgscan" + suffix;
    m_outsider = "vgnone" + suffix;
    if (!Succeeds("/usr/sbin/useradd", {"--no-create-home", "--no-user-group", "--gid", "vexscan", "--shell",
                                        "/usr/sbin/nologin", m_gatewayUser}) ||
        !Succeeds("/usr/sbin/useradd", {"--no-create-home", "--no-user-group", "--gid", "nogroup", "--shell",
                                        "/usr/sbin/nologin", m_outsider})) {
      GTEST_SKIP() << "cannot create users";
    }
  }
  void TearDown() override {
    for (const std::string& user : {m_gatewayUser, m_outsider}) {
      if (!user.empty()) RunTool("/usr/sbin/userdel", {user});
    }
    if (m_createdGroup) RunTool("/usr/sbin/groupdel", {"vexscan"});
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
  bool m_createdGroup = false;
};

TEST_F(UnprivilegedGatewayTest, AMemberOfVexscanScansAndNobodyElseGetsIn) {
  fs::permissions(root.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  std::string install = InstallProductForUpdates(root, "https://127.0.0.1:9/vexfetch/", SAV32CLI_ZIP);
  fs::create_symlink("/usr/bin/7za", install + "/7za");
  auto startService = [&] {
    return std::make_unique<ChildProcess>(ToolPath("../updater/Vexfetch"), std::vector<std::string>{"-debug"},
                                          std::vector<std::string>{"VEXGARD_ROOT=" + root.Path()});
  };
  auto service = startService();
  ASSERT_TRUE(WaitUntil([&] { return service->Output().find("service running.") != std::string::npos; },
                        std::chrono::seconds(60)))
      << service->Output();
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
  service->Signal(SIGINT);
  ASSERT_EQ(service->Wait(), 0) << service->Output();
  service = startService();
  ASSERT_TRUE(WaitUntil([&] { return service->Output().find("service running.") != std::string::npos; },
                        std::chrono::seconds(60)))
      << service->Output();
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

}  // namespace
