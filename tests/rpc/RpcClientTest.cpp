/*
 * Checks how CVexfetchRpc, a gRPC client, turns failures into CRPCException messages that name the
 * method and carry an error code. The cases cover a handle that was never bound, a bound name with
 * no listener, a socket that accepts but never answers, binding strings that are refused, and a
 * scripted UpdaterControl service that returns false results, arrays and a gRPC error. Each test
 * has its own TempRoot, and servers listen on Unix sockets under MachineRoot::RuntimeFolder(). The
 * last error text is checked per thread, and vexctl is run to confirm it reports a timeout the
 * same way.
 */
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/platform/MachineRoot.h"
#include "rpc/RPCException.h"
#include "rpc/VexfetchRpc.h"
#include "rpc/updater_control.grpc.pb.h"
#include "support/RunTool.h"
#include "support/TempRoot.h"

using namespace PalderSoftware;
using namespace PalderSoftware::RPCClient;

namespace {

// A service that answers as a misbehaving or failing updater would.
class ScriptedService final : public vexgard::rpc::UpdaterControl::Service {
 public:
  grpc::Status GetSophosVersionInfo(grpc::ServerContext*, const vexgard::rpc::Empty*,
                                    vexgard::rpc::GetSophosVersionInfoReply* reply) override {
    // The engine version is also set, to show that a false result makes the client ignore the
    // reply's fields.
    reply->set_result(false);
    reply->set_error("No engine is loaded");
    reply->set_engine_version("should not be read");
    return grpc::Status::OK;
  }
  grpc::Status GetUpdaterSettings(grpc::ServerContext*, const vexgard::rpc::Empty*,
                                  vexgard::rpc::GetUpdaterSettingsReply* reply) override {
    // A false result with no error text makes the client fall back to "No error message returned".
    reply->set_result(false);  // and no error text
    return grpc::Status::OK;
  }
  grpc::Status GetUpdaterLogEntries(grpc::ServerContext*, const vexgard::rpc::Empty*,
                                    vexgard::rpc::GetUpdaterLogEntriesReply* reply) override {
    // Two entries, with times 100 and 101 and messages "entry 0" and "entry 1".
    for (int i = 0; i < 2; ++i) {
      auto* entry = reply->add_log_entries();
      entry->set_time(100 + i);
      entry->set_message("entry " + std::to_string(i));
    }
    reply->set_num_entries(2);
    reply->set_result(true);
    return grpc::Status::OK;
  }
  grpc::Status StartUpdate(grpc::ServerContext*, const vexgard::rpc::Empty*, vexgard::rpc::Empty*) override {
    // A gRPC INTERNAL status reaches the client as error 1726.
    return grpc::Status(grpc::StatusCode::INTERNAL, "broken");
  }
};

class RpcClientTest : public ::testing::Test {
 protected:
  void StartServer() {
    std::filesystem::create_directories(MachineRoot::RuntimeFolder());
    grpc::ServerBuilder builder;
    // The socket is named "Scripted" in the runtime folder, which is where Bind(L"Scripted") and
    // "ncalrpc:[Scripted]" lead.
    builder.AddListeningPort("unix:" + MachineRoot::RuntimeFolder() + "/Scripted", grpc::InsecureServerCredentials());
    builder.RegisterService(&m_service);
    m_server = builder.BuildAndStart();
    ASSERT_TRUE(m_server);
  }
  ~RpcClientTest() override {
    // The server shuts down before its registered service member is destroyed.
    if (m_server) m_server->Shutdown();
  }
  VexgardTest::TempRoot m_root;
  ScriptedService m_service;
  std::unique_ptr<grpc::Server> m_server;
};

// Returns the message of the CRPCException the call throws. A call that does not throw gives "(no
// exception)", so the comparison fails visibly. Other exception types pass through.
std::string MessageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const CRPCException& e) {
    return e.Message();
  }
  return "(no exception)";
}

TEST_F(RpcClientTest, CallsThatCannotBeMadeCarryTheMethodsContext) {
  CVexfetchRpc unbound;
  // An unbound client throws from GetHandle itself, while a method call reports error 1702 with
  // the method's context.
  EXPECT_EQ(MessageOf([&] { unbound.GetHandle(); }), "RPC binding is null");
  std::wstring a, b;
  std::int32_t n;
  std::int64_t t;
  EXPECT_EQ(MessageOf([&] { unbound.GetSophosVersionInfo(a, b, n, t); }),
            "Failed to get Sophos version info. Error 1702 - The binding handle is invalid.\r\n");

  CVexfetchRpc nobody;
  // Binding to a name nobody listens on succeeds. The failure appears only when a call is made, as
  // error 1722.
  ASSERT_TRUE(nobody.Bind(L"VexgardUpdater_RPC64"));
  bool running;
  std::int64_t next;
  EXPECT_EQ(MessageOf([&] { nobody.GetUpdaterStatus(t, next, running, a); }),
            "Failed to get Sophos updater status. Error 1722 - The RPC server is unavailable.\r\n");
  // FAIL is reached only if CancelUpdate returns without throwing.
  try {
    nobody.CancelUpdate();
    FAIL();
  } catch (const CRPCException& e) {
    EXPECT_EQ(e.Code(), 1722u);
  }
}

// A socket that takes connections and never says a word, as a service stuck
// before it answers would.
class SilentSocket {
 public:
  // Binds and listens on the path, then accepts every connection and keeps it open without ever
  // reading or writing. snprintf keeps the path within sun_path, ending it with a NUL.
  explicit SilentSocket(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(m_fd, 16), 0);
    m_acceptor = std::thread([this] {
      for (;;) {
        int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        // accept4 fails once the destructor shuts the socket down, and that ends the thread.
        if (client < 0) return;
        m_clients.push_back(client);
      }
    });
  }
  ~SilentSocket() {
    ::shutdown(m_fd, SHUT_RDWR);
    // shutdown makes the blocked accept4 return an error, so this join does not hang.
    m_acceptor.join();
    ::close(m_fd);
    // The accepted clients are closed only after the join, because the thread appends to
    // m_clients.
    for (int client : m_clients) ::close(client);
  }

 private:
  int m_fd = -1;
  std::thread m_acceptor;
  std::vector<int> m_clients;
};

TEST_F(RpcClientTest, ACallToAServiceThatNeverAnswersEndsAtItsDeadline) {
  SilentSocket silent(MachineRoot::RuntimeFolder() + "/VexgardUpdater_RPC64");
  CVexfetchRpc rpc;
  // The default timeout is 10 s. At 300 ms, the message states the time in whole seconds, as "1
  // second".
  EXPECT_EQ(rpc.CallTimeout(), std::chrono::seconds(10));
  rpc.SetCallTimeout(std::chrono::milliseconds(300));
  ASSERT_TRUE(rpc.Bind(L"VexgardUpdater_RPC64"));
  std::int64_t last, next;
  bool running;
  std::wstring status;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(MessageOf([&] { rpc.GetUpdaterStatus(last, next, running, status); }),
            "Failed to get Sophos updater status. Error 1460 - The updater service did not answer within 1 second.\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "it did not wait for ever";

  // vexctl says the same and fails.
  auto result = VexgardTest::RunTool(VexgardTest::ToolPath("vexctl"), {"--timeout", "1", "status"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "vexctl: Failed to get Sophos updater status. Error 1460 - The updater service did not answer within 1 "
            "second.\n");
}

TEST_F(RpcClientTest, BindingStepsRecordTheirFailures) {
  CVexfetchRpc rpc;
  // A slash in the endpoint name is refused when the string binding is composed. The text gives
  // the code in hex and in decimal: 0x6a4 is 1700.
  EXPECT_FALSE(rpc.Bind(L"bad/endpoint"));
  EXPECT_EQ(rpc.GetLastErrorText(), L"RpcStringBindingCompose returned 0x6a4 - 1700 - The string binding is invalid.\r\n");
  // Only ncalrpc is supported, so ncacn_ip_tcp fails with 1703 (0x6a7).
  EXPECT_FALSE(rpc.BindFromString(L"ncacn_ip_tcp:server[4000]"));
  EXPECT_EQ(rpc.GetLastErrorText(),
            L"RpcBindingFromStringBinding returned 0x6a7 - 1703 - The RPC protocol sequence is not supported.\r\n");
  EXPECT_TRUE(rpc.BindFromString(L"ncalrpc:[Scripted]"));
  EXPECT_EQ(rpc.BoundString(), L"ncalrpc:[Scripted]");

  // Each thread keeps its own text.
  std::wstring other;
  // A new thread sees an empty text because the last error is kept per thread.
  std::thread([&] { other = rpc.GetLastErrorText(); }).join();
  EXPECT_EQ(other, L"");
}

TEST_F(RpcClientTest, FalseAnswersLeaveTheServiceTextOrADefault) {
  StartServer();
  CVexfetchRpc rpc;
  ASSERT_TRUE(rpc.Bind(L"Scripted"));
  // The outputs start with other values so the test can show which ones the client resets.
  std::wstring engine = L"old", data = L"old";
  std::int32_t threats = 0;
  std::int64_t date = 5;
  EXPECT_FALSE(rpc.GetSophosVersionInfo(engine, data, threats, date));
  EXPECT_EQ(rpc.GetLastErrorText(), L"No engine is loaded");
  // A false result still resets engine and date, even though the service set an engine version.
  EXPECT_EQ(engine, L"") << "outputs keep their reset values";
  EXPECT_EQ(date, 0);

  std::int64_t interval = 7;
  std::wstring server = L"x", user = L"y", dns = L"keep";
  std::uint16_t port = 9;
  bool live = false;
  EXPECT_FALSE(rpc.GetUpdaterSettings(interval, server, port, user, live, dns));
  EXPECT_EQ(rpc.GetLastErrorText(), L"No error message returned");
  EXPECT_EQ(interval, 0);
  // GetUpdaterSettings resets interval but writes dns only when the result is true.
  EXPECT_EQ(dns, L"keep") << "written only on success";

  EXPECT_EQ(MessageOf([&] { rpc.StartUpdate(); }),
            "Failed to start Sophos update. Error 1726 - The remote procedure call failed.\r\n");
}

TEST_F(RpcClientTest, ArraysAreRefilledAndBoundsChecked) {
  StartServer();
  CVexfetchRpc rpc;
  ASSERT_TRUE(rpc.Bind(L"Scripted"));
  TRPCClientArray<SophosLogEntry> entries;
  // The stale item must be gone, because the array is refilled rather than appended to.
  entries.Items().push_back({1, L"stale"});
  ASSERT_TRUE(rpc.GetUpdaterLogEntries(entries));
  ASSERT_EQ(entries.Count(), 2u);
  EXPECT_EQ(entries[0].message, L"entry 0");
  EXPECT_EQ(entries[1].time, 101);
  // Indexing at Count or beyond throws CRPCClientArrayException with code 0.
  try {
    (void)entries[2];
    FAIL();
  } catch (const CRPCClientArrayException& e) {
    EXPECT_EQ(e.Message(), "index out of bounds");
    EXPECT_EQ(e.Code(), 0u);
  }
}

}  // namespace
