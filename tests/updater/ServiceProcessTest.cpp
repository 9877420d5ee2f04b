// Vexfetch as a whole process: console mode, a second instance, start-up
// under systemd's notification protocol, and installing the unit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "common/registry/ProductKey.h"
#include "common/registry/RegistryKey.h"
#include "common/text/StringConversion.h"
#include "support/ChildProcess.h"
#include "support/NotifyListener.h"
#include "support/RunTool.h"
#include "support/ServiceFixtures.h"
#include "support/TempRoot.h"

using namespace PalderSoftware;
using VexgardTest::ChildProcess;
using VexgardTest::NotifyListener;
using VexgardTest::WaitUntil;

namespace {

// The service beside the tools in the build tree.
std::string Vexfetch() { return VexgardTest::ToolPath("../updater/Vexfetch"); }

// Each test runs the real Vexfetch binary as a child process against a fresh temporary root.
// InstallProduct fills that root with a product installation, and the assertions then inspect its
// registry, socket and unit folders.
class ServiceProcessTest : public ::testing::Test {
 protected:
  ServiceProcessTest() {
    VexgardTest::InstallProduct(m_root);
    CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, ProductKey::kPath, KEY_ALL_ACCESS);
    // Checks fail at once: nothing listens there.
    key.SetString(ProductKey::kUpdateUrl, L"http://127.0.0.1:9/vexfetch/");
  }
  // VEXGARD_ROOT points the child at the temporary root, which is why the tests look for
  // run/vexgard, etc/systemd/system and var/lib/vexgard under m_root. VEXGARD_EVENTLOG sends
  // event-log records to a JSON-lines file that the tests search as plain text.
  std::vector<std::string> Environment() const {
    return {"VEXGARD_ROOT=" + m_root.Path(), "VEXGARD_EVENTLOG=" + m_root / "events.jsonl"};
  }
  // This is the RPC endpoint the service binds; that it exists is not enough to mean ready, see
  // SocketReady.
  std::string Socket() const { return m_root / "run/vexgard/VexgardUpdater_RPC64"; }
  // The socket is bound, then given its mode: ready once both happened.
  bool SocketReady() const {
    struct stat st;
    // WaitUntil polls this check, and the mode must be exactly 0660 with no other permission bits,
    // so a socket still carrying another mode right after bind reads as not ready.
    return std::filesystem::is_socket(Socket()) && ::stat(Socket().c_str(), &st) == 0 && (st.st_mode & 0777) == 0660;
  }

  // As the fixture's only member, it is built before the constructor body calls InstallProduct on
  // it.
  VexgardTest::TempRoot m_root;
};

TEST_F(ServiceProcessTest, ConsoleModeStartsServesAndStopsOnCtrlC) {
  // -debug runs the service in the foreground, so a signal stops it and its standard output can be
  // searched afterwards.
  ChildProcess service(Vexfetch(), {"-debug"}, Environment());
  // The service's output is attached to the failure so that a start that never readies the socket
  // shows why.
  ASSERT_TRUE(WaitUntil([&] { return SocketReady(); })) << service.Output();
  struct stat st;
  ASSERT_EQ(::stat(Socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u) << "only root and the vexgard group may call";
  service.Signal(SIGINT);
  // A console run ended by SIGINT must still report exit status 0.
  EXPECT_EQ(service.Wait(), 0);
  std::string out = service.Output();
  EXPECT_NE(out.find("Debugging Palder Sophos Updater (64 bit)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Palder Sophos Updater (64 bit) service running."), std::string::npos) << out;
  EXPECT_NE(out.find("Stopping Palder Sophos Updater (64 bit).\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Vexgard Updater stopped."), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(Socket())) << "the socket goes with the service";
  // Start-up is recorded in the event log file as a JSON field, so the quotes around the text are
  // part of the match.
  std::string events = VexgardTest::ReadFile(m_root / "events.jsonl");
  EXPECT_NE(events.find("\"text\":\"Vexgard Updater successfully started.\""), std::string::npos) << events;

  // The event source is registered in the registry, too.
  CRegistryKey source;
  // The event source sits at a Windows-style path in the registry kept under m_root.
  source.Open(HKEY_LOCAL_MACHINE,
              L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Palder Sophos Updater (64 bit)", KEY_READ);
  DWORD types = 0;
  source.QueryDword(L"TypesSupported", types, 0);
  EXPECT_EQ(types, 31u);
  std::wstring file;
  source.QueryString(L"EventMessageFile", file);
  // canonical resolves the "../updater" part of ToolPath, so the registered file must be the fully
  // resolved binary path.
  EXPECT_EQ(WideToUtf8(file), std::filesystem::canonical(Vexfetch()).string());
}

TEST_F(ServiceProcessTest, VexctlAnswersWhileItServes) {
  ChildProcess service(Vexfetch(), {"-debug"}, Environment());
  ASSERT_TRUE(WaitUntil([&] { return SocketReady(); })) << service.Output();
  // vexctl status succeeds only while the service answers; compare the failure once the service
  // has stopped.
  auto status = VexgardTest::RunTool(VexgardTest::ToolPath("vexctl"), {"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("Update running: "), std::string::npos) << status.out;
  auto log = VexgardTest::RunTool(VexgardTest::ToolPath("vexctl"), {"log"});
  EXPECT_EQ(log.status, 0) << log.err;
  EXPECT_NE(log.out.find("  Starting Vexgard Updater...\n"), std::string::npos) << log.out;
  EXPECT_NE(log.out.find("  Palder Sophos Updater (64 bit) service running.\n"), std::string::npos) << log.out;

  // The empty --dns argument clears the override, so the later listing shows none.
  auto set = VexgardTest::RunTool(VexgardTest::ToolPath("vexctl"),
                                  {"settings", "--interval", "5", "--proxy", "proxy.local:3128", "--dns", ""});
  EXPECT_EQ(set.status, 0) << set.err;
  auto shown = VexgardTest::RunTool(VexgardTest::ToolPath("vexctl"), {"settings"});
  // The requested 5 reads back as 600; the clamping cases in SettingsTest never load an interval
  // below 600 seconds.
  EXPECT_NE(shown.out.find("Update interval: 600 seconds\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("Proxy:           proxy.local:3128\n"), std::string::npos) << shown.out;
  // Live protection was never set here, and an absent value reads as on.
  EXPECT_NE(shown.out.find("Live protection: on\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("DNS override:    none\n"), std::string::npos) << shown.out;

  // Someone who is neither root nor in the vexgard group is turned away.
  std::filesystem::permissions(m_root.Path(), std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  // A copy of vexctl the outsider may run, wherever the build tree lies.
  std::string vexctl = m_root / "bin/vexctl";
  std::filesystem::create_directories(m_root / "bin");
  std::filesystem::copy_file(VexgardTest::ToolPath("vexctl"), vexctl);
  std::filesystem::permissions(m_root / "bin", std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  // The uid and gid are not root's. Only the error text tells this refusal apart from a stopped
  // service: Error 5 here, Error 1722 once the service is gone.
  auto outsider = VexgardTest::RunToolAs(65534, 65534, vexctl, {"status"});
  EXPECT_EQ(outsider.status, 1) << outsider.out;
  EXPECT_EQ(outsider.err, "vexctl: Failed to get Sophos updater status. Error 5 - Access is denied.\n");

  // After the stop, the same status call must fail, because the socket went away with the service.
  service.Signal(SIGINT);
  EXPECT_EQ(service.Wait(), 0);
  auto gone = VexgardTest::RunTool(VexgardTest::ToolPath("vexctl"), {"status"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "vexctl: Failed to get Sophos updater status. Error 1722 - The RPC server is unavailable.\n");
}

TEST_F(ServiceProcessTest, OtherStopSignalsEndTheConsoleToo) {
  // A fresh child is started for each signal, because each signal ends the process it is sent to.
  for (int signal : {SIGQUIT, SIGHUP, SIGTERM}) {
    ChildProcess service(Vexfetch(), {"-debug"}, Environment());
    ASSERT_TRUE(WaitUntil([&] { return SocketReady(); })) << service.Output();
    service.Signal(signal);
    EXPECT_EQ(service.Wait(), 0) << signal;
    // Each of these signals takes the same stop path as SIGINT and prints the stopping line.
    EXPECT_NE(service.Output().find("Stopping Palder Sophos Updater (64 bit).\n"), std::string::npos);
  }
}

TEST_F(ServiceProcessTest, SecondInstanceGivesUpWhileTheFirstServes) {
  ChildProcess first(Vexfetch(), {"-debug"}, Environment());
  ASSERT_TRUE(WaitUntil([&] { return SocketReady(); })) << first.Output();
  // Started only after the first instance's socket is ready, so the second meets a bound endpoint
  // instead of racing for it.
  ChildProcess second(Vexfetch(), {"-debug"}, Environment());
  // The second instance is given up to 20 seconds to exit on its own; it is never sent a signal.
  int status = second.Wait(std::chrono::seconds(20));
  EXPECT_EQ(status, 1) << "a body that never ran reports failure\n" << second.Output();
  EXPECT_NE(second.Output().find("Failed to register the RPC interface. Another instance of the service may already "
                                 "be running."),
            std::string::npos)
      << second.Output();
  EXPECT_TRUE(first.Running());
  // The second instance's failure must not take down the first's endpoint: the socket is still
  // there with mode 0660.
  EXPECT_TRUE(SocketReady()) << "the first instance keeps its endpoint";
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(), 0);
}

TEST_F(ServiceProcessTest, ReportsItsStatesToSystemd) {
  // The listener owns the socket that NOTIFY_SOCKET names and gathers the state messages the
  // service sends there.
  NotifyListener listener(m_root / "notify.sock");
  auto env = Environment();
  env.push_back("NOTIFY_SOCKET=" + m_root / "notify.sock");
  // With no arguments and NOTIFY_SOCKET set, the service starts and reports READY=1, while
  // CommandLineVerbs shows the same start without it failing at the dispatcher.
  ChildProcess service(Vexfetch(), {}, env);
  ASSERT_TRUE(WaitUntil([&] { return listener.Messages().find("READY=1") != std::string::npos; }))
      << listener.Messages() << service.Output();
  // This snapshot holds everything sent up to readiness; later searches start at its size, so they
  // only match messages sent after the stop.
  std::string before = listener.Messages();
  // 15000000 microseconds extends the start timeout by 15 seconds, and STATUS=Starting must follow
  // it directly in the same text.
  EXPECT_NE(before.find("EXTEND_TIMEOUT_USEC=15000000\nSTATUS=Starting"), std::string::npos) << before;
  EXPECT_NE(before.find("EXTEND_TIMEOUT_USEC=25000000"), std::string::npos) << before;
  // find returns npos when the text is absent, and npos is larger than any position. This one
  // check therefore proves both that the 20-second extension was sent and that it came before
  // READY=1.
  EXPECT_LT(before.find("EXTEND_TIMEOUT_USEC=20000000"), before.find("READY=1")) << before;
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0) << service.Output();
  std::string all = listener.Messages();
  EXPECT_NE(all.find("STOPPING=1", before.size()), std::string::npos) << all;
  EXPECT_NE(all.find("STATUS=Stopped", before.size()), std::string::npos) << all;
}

TEST_F(ServiceProcessTest, ABodyThatFailsShowsAsFailedUnderSystemd) {
  CRegistryKey key;
  key.Open(HKEY_LOCAL_MACHINE, ProductKey::kPath, KEY_ALL_ACCESS);
  // With InstallPath deleted, loading the settings fails, so the service body ends before it can
  // report ready.
  key.DeleteValue(ProductKey::kInstallPath, true);
  NotifyListener listener(m_root / "notify.sock");
  auto env = Environment();
  env.push_back("NOTIFY_SOCKET=" + m_root / "notify.sock");
  ChildProcess service(Vexfetch(), {}, env);
  EXPECT_EQ(service.Wait(), 1);
  std::string all = listener.Messages();
  EXPECT_EQ(all.find("READY=1"), std::string::npos) << all;
  // The reason for the failure is carried in the final status message.
  EXPECT_NE(all.find("STATUS=Stopped: Configuration error"), std::string::npos) << all;
  std::string events = VexgardTest::ReadFile(m_root / "events.jsonl");
  // The value name and error code 2 must appear in the event log; the system's text after the dash
  // is not compared.
  EXPECT_NE(events.find("Configuration error: Failed to query value 'InstallPath', 2 - "), std::string::npos) << events;
}

TEST_F(ServiceProcessTest, AStartThatFailsSaysWhyAtTheConsole) {
  {
    CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, ProductKey::kPath, KEY_ALL_ACCESS);
    key.DeleteValue(ProductKey::kInstallPath, true);
  }
  ChildProcess missing(Vexfetch(), {"-debug"}, Environment());
  EXPECT_EQ(missing.Wait(), 1);
  EXPECT_NE(missing.Output().find("Configuration error: Failed to query value 'InstallPath', 2 - "), std::string::npos)
      << missing.Output();

  // A registry file that is no database at all.
  VexgardTest::WriteFile(m_root / "var/lib/vexgard/registry.db", std::string(8192, 'x'));
  ChildProcess corrupt(Vexfetch(), {"-debug"}, Environment());
  EXPECT_EQ(corrupt.Wait(), 1);
  EXPECT_NE(corrupt.Output().find("The event log could not be opened: Could not create registry key - "), std::string::npos)
      << corrupt.Output();
}

TEST_F(ServiceProcessTest, InstallsAndRemovesTheUnit) {
  // Unit files are written beneath m_root's etc/systemd/system, the machine root given by
  // VEXGARD_ROOT.
  std::string unit = m_root / "etc/systemd/system/PalderVexfetch64.service";
  std::string wants = m_root / "etc/systemd/system/multi-user.target.wants/PalderVexfetch64.service";
  // -AUTO asks for automatic start, which enables the unit through the wants symlink checked
  // below.
  ChildProcess install(Vexfetch(), {"-install", "-AUTO"}, Environment());
  EXPECT_EQ(install.Wait(), 0);
  EXPECT_EQ(install.Output(), "Palder Sophos Updater (64 bit) installed.\n");
  std::string text = VexgardTest::ReadFile(unit);
  EXPECT_NE(text.find("Description=Palder Sophos Updater (64 bit)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(text.find("ExecStart=\"" + std::filesystem::canonical(Vexfetch()).string() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("WantedBy=multi-user.target\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_symlink(wants)) << "enabled under the machine root";
  EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos) << text;
  // systemd-analyze verify exits 0 only if it accepts the written unit; the test needs the tool at
  // this path on the machine running it.
  auto verify = VexgardTest::RunTool("/usr/bin/systemd-analyze", {"verify", unit});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

  // Installing again fails and leaves the installed unit as it was.
  VexgardTest::WriteFile(unit, text + "# edited by the administrator\n");
  ChildProcess twice(Vexfetch(), {"-install"}, Environment());
  EXPECT_EQ(twice.Wait(), 1);
  EXPECT_EQ(twice.Output(), "CreateService failed - The specified service already exists. (0x431)\n");
  EXPECT_EQ(VexgardTest::ReadFile(unit), text + "# edited by the administrator\n");

  // Removal deletes both the unit file and its wants symlink.
  ChildProcess remove(Vexfetch(), {"-remove"}, Environment());
  EXPECT_EQ(remove.Wait(), 0);
  EXPECT_EQ(remove.Output(), "Palder Sophos Updater (64 bit) removed.\n");
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_FALSE(std::filesystem::is_symlink(wants));

  // Verbs also accept a leading slash and any letter case; with nothing installed, this second
  // removal fails with exit status 1.
  ChildProcess again(Vexfetch(), {"/REMOVE"}, Environment());
  EXPECT_EQ(again.Wait(), 1) << "nothing to remove is a failure";
  EXPECT_EQ(again.Output(),
            "OpenService failed - The specified service does not exist as an installed service. (0x424)\n");
}

TEST_F(ServiceProcessTest, CommandLineVerbs) {
  // The same install as -install -AUTO above, but with /auto, which the test expects to install
  // the unit without enabling it.
  ChildProcess demand(Vexfetch(), {"/INSTALL", "/auto"}, Environment());
  EXPECT_EQ(demand.Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(m_root / "etc/systemd/system/multi-user.target.wants"))
      << "/auto is not the automatic start; on demand means not enabled";
  ChildProcess usage(Vexfetch(), {"-?"}, Environment());
  EXPECT_EQ(usage.Wait(), 0);
  EXPECT_EQ(usage.Output(),
            "Vexfetch -install [-auto]  to install the service\n"
            "Vexfetch -remove           to remove the service\n"
            "Vexfetch -debug <params>   to run as a console app for debugging\n");
  ChildProcess unknown(Vexfetch(), {"-x"}, Environment());
  // An unknown option exits with status 2, apart from the status 1 of an action that failed.
  EXPECT_EQ(unknown.Wait(), 2);
  EXPECT_EQ(unknown.Output(), "Unknown option -x: -? lists the options.\n");
  // A word without a dash is no verb, so "install" behaves like no arguments at all: without
  // NOTIFY_SOCKET the start fails at the dispatcher yet exits 0.
  for (std::vector<std::string> args : {std::vector<std::string>{"install"}, std::vector<std::string>{}}) {
    ChildProcess plain(Vexfetch(), args, Environment());
    EXPECT_EQ(plain.Wait(), 0);
    EXPECT_EQ(plain.Output(), "Service initiating...\nStartServiceCtrlDispatcher failed.\n");
  }
}

}  // namespace
