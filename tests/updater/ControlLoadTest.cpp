// The control interface under load: ten clients, ten thousand calls in all,
// reads and settings writes mixed, against a running service in this process.
// (The gRPC libraries are not built for ThreadSanitizer, so the races of the
// service's own state are checked in ControlServiceConcurrencyTest instead.)
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/registry/ProductKey.h"
#include "common/registry/RegistryKey.h"
#include "common/text/StringConversion.h"
#include "rpc/VexfetchRpc.h"
#include "support/ChildProcess.h"
#include "support/RunTool.h"
#include "support/ServiceFixtures.h"
#include "support/TempRoot.h"
#include "updater/service/Vexfetch.h"

using namespace PalderSoftware;
using PalderSoftware::RPCClient::CVexfetchRpc;
using PalderSoftware::RPCClient::TRPCClientArray;

namespace {

class IdleSteps : public VexgardTest::NoUpdateSteps {
 public:
  void QueryEngineInfo(const UpdateJob& job) override {
    job.store.SetRecords({L"3.99", L"5.100", 1234, 1765540800},
                          {{L"vexgard.ide", L"IDE", 1765540800, L"Success"}});
  }
};

TEST(ControlLoad, TenClientsTenThousandCallsStayConsistent) {
  VexgardTest::TempRoot root;
  VexgardTest::InstallProduct(root);
  CEventScheduleWait wait;
  IdleSteps steps;
  CVexfetch service({SystemClock(), wait, steps});
  std::thread body([&] { service.Run(0, nullptr); });
  ASSERT_TRUE(VexgardTest::WaitUntil(
      [&] { return std::filesystem::is_socket(root / "run/vexgard/VexgardUpdater_RPC64") && service.StatusText() == L"Idle"; }));

  constexpr int kClients = 10;
  constexpr int kCallsEach = 1000;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      CVexfetchRpc rpc;
      if (!rpc.Bind(L"VexgardUpdater_RPC64")) {
        failures += kCallsEach;
        return;
      }
      for (int i = 0; i < kCallsEach; ++i) {
        try {
          bool ok = true;
          // One call in twenty writes the settings (each write reaches the disk).
          int kind = (c + i) % 20 == 0 ? 3 : (c + i) % 4 == 3 ? 4 : (c + i) % 4;
          switch (kind) {
            case 0: {
              std::int64_t last, next;
              bool running;
              std::wstring status;
              ok = rpc.GetUpdaterStatus(last, next, running, status);
              break;
            }
            case 1: {
              TRPCClientArray<SophosLogEntry> entries;
              ok = rpc.GetUpdaterLogEntries(entries) && entries.Count() <= 10;
              break;
            }
            case 2: {
              std::wstring engine, data;
              std::int32_t threats;
              std::int64_t date;
              ok = rpc.GetSophosVersionInfo(engine, data, threats, date) && engine == L"3.99" && threats == 1234;
              break;
            }
            case 3: {
              // Each writer's settings carry its number everywhere, so a mix
              // of two writes shows.
              std::wstring tag = std::to_wstring(c);
              ok = rpc.SetUpdaterSettings(600 + c, L"proxy" + tag, static_cast<std::uint16_t>(3000 + c), L"user" + tag,
                                          L"pw" + tag, c % 2 == 0, L"10.0.0." + tag);
              break;
            }
            default: {
              std::int64_t interval;
              std::wstring server, user, dns;
              std::uint16_t port;
              bool live;
              ok = rpc.GetUpdaterSettings(interval, server, port, user, live, dns);
              break;
            }
          }
          if (!ok) ++failures;
        } catch (const ExceptionBase&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);

  // The proxy fields in memory come from one writer, and the registry agrees.
  CVexfetchRpc rpc;
  ASSERT_TRUE(rpc.Bind(L"VexgardUpdater_RPC64"));
  std::int64_t interval;
  std::wstring server, user, dns;
  std::uint16_t port;
  bool live;
  ASSERT_TRUE(rpc.GetUpdaterSettings(interval, server, port, user, live, dns));
  std::wstring tag = server.substr(5);
  EXPECT_EQ(user, L"user" + tag);
  EXPECT_EQ(port, 3000 + std::stoi(tag));
  CRegistryKey key;
  key.Open(HKEY_LOCAL_MACHINE, ProductKey::kPath, KEY_READ);
  std::wstring storedServer, storedUser;
  key.QueryString(ProductKey::kProxyServer, storedServer);
  key.QueryString(ProductKey::kProxyUser, storedUser);
  EXPECT_EQ(storedServer, server);
  EXPECT_EQ(storedUser, user);

  service.Stop();
  body.join();
}

// A member of the control group holding more idle connections than the
// service may have descriptors: the service keeps its descriptors for its
// own work, and answers again as soon as the flood ends.
TEST(ControlLoad, AFloodOfIdleConnectionsNeverKillsTheSocket) {
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 4096) GTEST_SKIP() << "this process may not open 1,100 connections";
  limit.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  VexgardTest::TempRoot root;
  VexgardTest::InstallProduct(root);
  std::string socket = root / "run/vexgard/VexgardUpdater_RPC64";
  // The service with the open-file limit a unit without LimitNOFILE gets.
  VexgardTest::ChildProcess service("/usr/bin/prlimit",
                                    {"--nofile=1024:1024", VexgardTest::ToolPath("../updater/Vexfetch"), "-debug"},
                                    {"VEXGARD_ROOT=" + root.Path()});
  ASSERT_TRUE(VexgardTest::WaitUntil([&] { return std::filesystem::is_socket(socket); })) << service.Output();
  auto status = [] {
    CVexfetchRpc rpc;
    rpc.SetCallTimeout(std::chrono::seconds(5));
    std::int64_t last, next;
    bool running;
    std::wstring text;
    try {
      return rpc.Bind(L"VexgardUpdater_RPC64") && rpc.GetUpdaterStatus(last, next, running, text);
    } catch (const ExceptionBase&) {
      return false;
    }
  };
  ASSERT_TRUE(VexgardTest::WaitUntil(status));

  std::vector<int> flood;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
  for (int i = 0; i < 1100; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // A connection refused or closed by the service is part of the flood too.
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    flood.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int fd : flood) ::close(fd);

  EXPECT_TRUE(VexgardTest::WaitUntil(status, std::chrono::seconds(20)))
      << "the service answers again after the flood\n" << service.Output();
  EXPECT_EQ(service.Output().find("Too many open files"), std::string::npos) << service.Output();
  service.Signal(SIGINT);
  EXPECT_EQ(service.Wait(), 0) << service.Output();
}

}  // namespace
