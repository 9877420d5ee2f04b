// The ICAP service end to end: a real Squid hands every download and upload
// to a real c-icap that hosts srv_vexgard.so, which scans with the engine a
// real Vexfetch published from a real update server. Everything runs on free
// loopback ports under the test's own machine root, with configurations and
// folders of its own; curl is the client.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "engine/EngineTestSupport.h"
#include "gateway/GatewayMachine.h"
#include "support/ChildProcess.h"
#include "support/RunTool.h"
#include "support/TempRoot.h"
#include "support/TestServers.h"
#include "support/UpdateRepository.h"

using namespace VexgardTest;
namespace fs = std::filesystem;

namespace {

constexpr const char* kThreat = "EICAR-AV-Test";

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

// The service's files where c-icap's user can read them, wherever the build
// tree lies: the module, the plug-in and the page templates.
struct GatewayFiles {
  std::string module;
  std::string plugin;
  std::string templates;
};

GatewayFiles InstallGatewayFiles(const std::string& folder) {
  fs::create_directories(folder + "/templates");
  GatewayFiles files{folder + "/srv_vexgard.so", folder + "/Vexscan.so", folder + "/templates"};
  fs::copy_file(GATEWAY_ICAP_MODULE, files.module, fs::copy_options::overwrite_existing);
  fs::copy_file(VEXSCAN_PLUGIN, files.plugin, fs::copy_options::overwrite_existing);
  fs::copy(std::string(VEXGARD_SOURCE_DIR) + "/gateway/icap/templates", files.templates,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  for (const std::string& path : {folder, files.templates}) {
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  return files;
}

// c-icap with the service and a Squid in front of it, each with its own
// configuration and folders below `work`. c-icap's children run as the
// package's user c-icap in the group vexscan, Squid as the user proxy; the
// shared memory of each goes with it.
class CProxyStack {
 public:
  CProxyStack(const std::string& work, const GatewayFiles& gateway, const std::vector<std::string>& directives)
      : m_work(work) {
    fs::create_directories(work + "/icap/tmp");
    fs::create_directories(work + "/squid");
    for (const char* folder : {"/icap", "/icap/tmp"}) GiveTo(work + folder, "c-icap");
    m_icapPort = FreePort();
    std::string icapConfig =
        "PidFile " + work + "/icap/c-icap.pid\n"
        "CommandsSocket " + work + "/icap/c-icap.ctl\n"
        "Port 127.0.0.1:" + std::to_string(m_icapPort) + "\n"
        "Timeout 300\nMaxKeepAliveRequests 100\nKeepAliveTimeout 600\n"
        "StartServers 1\nMaxServers 1\nThreadsPerChild 20\nMinSpareThreads 4\nMaxSpareThreads 20\n"
        "MaxRequestsPerChild 0\n"
        "TmpDir " + work + "/icap/tmp\n"
        "DebugLevel 3\n"
        "ModulesDir /usr/lib/x86_64-linux-gnu/c_icap\nServicesDir /usr/lib/x86_64-linux-gnu/c_icap\n"
        "ServerLog " + work + "/icap/server.log\n"
        "LogFormat vexgard \"%tl %im %is %{vexgard:outcome}Sa %{vexgard:action}Sa %{vexgard:threat}Sa\"\n"
        "AccessLog " + work + "/icap/access.log vexgard\n"
        "User c-icap\nGroup vexscan\n"
        "Service vexgard " + gateway.module + "\n"
        "vexgard.PluginPath " + gateway.plugin + "\n"
        "vexgard.TemplateDir " + gateway.templates + "\n";
    for (const std::string& directive : directives) icapConfig += directive + "\n";
    WriteFile(work + "/icap/c-icap.conf", icapConfig);
    std::vector<std::string> environment = {"VEXGARD_ROOT=" + std::string(std::getenv("VEXGARD_ROOT"))};
    // In a sanitizer build the plug-in and the engine are instrumented, and
    // c-icap is not: their runtime must be loaded first.
    if (std::string(SANITIZER_PRELOAD).size() > 0) {
      environment.push_back("LD_PRELOAD=" SANITIZER_PRELOAD);
      environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    }
    m_icap = std::make_unique<ChildProcess>("/usr/bin/c-icap", std::vector<std::string>{"-N", "-f", work + "/icap/c-icap.conf"},
                                            environment);
    if (!WaitUntil([&] { return AcceptsConnections(m_icapPort); }, std::chrono::seconds(30)))
      throw std::runtime_error("c-icap did not start: " + m_icap->Output() + ReadFile(work + "/icap/server.log"));

    GiveTo(work + "/squid", "proxy");
    m_proxyPort = FreePort();
    m_squidName = "vgtest" + std::to_string(::getpid()) + "x" + std::to_string(m_proxyPort);
    std::string icap = "icap://127.0.0.1:" + std::to_string(m_icapPort) + "/vexgard";
    WriteFile(work + "/squid/squid.conf",
              "http_port 127.0.0.1:" + std::to_string(m_proxyPort) + "\n"
              "pid_filename " + work + "/squid/squid.pid\n"
              "cache_effective_user proxy\n"
              "cache deny all\ncache_mem 0\n"
              "access_log stdio:" + work + "/squid/access.log\n"
              "cache_log " + work + "/squid/cache.log\n"
              "coredump_dir " + work + "/squid\n"
              "pinger_enable off\nshutdown_lifetime 1 seconds\n"
              "http_access allow localhost\nhttp_access deny all\n"
              "icap_enable on\n"
              "icap_service_failure_limit -1\n"
              "icap_service vexgard_resp respmod_precache bypass=off " + icap + "\n"
              "icap_service vexgard_req reqmod_precache bypass=off " + icap + "\n"
              "adaptation_access vexgard_resp allow all\n"
              "adaptation_access vexgard_req allow all\n");
    m_squid = std::make_unique<ChildProcess>(
        "/usr/sbin/squid", std::vector<std::string>{"-N", "-n", m_squidName, "-f", work + "/squid/squid.conf"});
    if (!WaitUntil([&] { return AcceptsConnections(m_proxyPort); }, std::chrono::seconds(30)))
      throw std::runtime_error("Squid did not start: " + m_squid->Output() + ReadFile(work + "/squid/cache.log"));
  }

  ~CProxyStack() {
    for (ChildProcess* process : {m_squid.get(), m_icap.get()}) {
      if (!process) continue;
      process->Signal(SIGTERM);
      if (process->Wait(std::chrono::seconds(20)) < 0) process->Signal(SIGKILL);
    }
    // Squid's shared memory segments are named after its service name.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/dev/shm", error)) {
      if (entry.path().filename().string().find(m_squidName) != std::string::npos) fs::remove(entry.path(), error);
    }
  }

  std::string Proxy() const { return "http://127.0.0.1:" + std::to_string(m_proxyPort); }
  std::string ServerLog() const { return ReadFile(m_work + "/icap/server.log"); }
  std::string AccessLog() const { return ReadFile(m_work + "/icap/access.log"); }
  std::string SpoolFolder() const { return m_work + "/icap/tmp"; }

  // What c-icap-client shows: the service's OPTIONS answer, or a page of the
  // info service.
  std::string Options() const {
    return RunTool("/usr/bin/c-icap-client",
                   {"-i", "127.0.0.1", "-p", std::to_string(m_icapPort), "-s", "vexgard", "-v"})
        .err;
  }
  std::string Statistics() const {
    ToolResult r = RunTool("/usr/bin/c-icap-client",
                           {"-i", "127.0.0.1", "-p", std::to_string(m_icapPort), "-s", "info?view=text", "-req", "x"});
    return r.out + r.err;
  }

 private:
  std::string m_work;
  int m_icapPort = 0;
  int m_proxyPort = 0;
  std::string m_squidName;
  std::unique_ptr<ChildProcess> m_icap;
  std::unique_ptr<ChildProcess> m_squid;
};

struct Fetched {
  int curlStatus = -1;  // curl's exit status: 0, or 18 for a transfer cut short
  int httpStatus = 0;
  std::string headers;
  std::string body;
};

// One request through the proxy, with curl's further arguments (an upload).
Fetched Fetch(const CProxyStack& stack, const std::string& url, const std::string& work,
              const std::vector<std::string>& curlArgs = {}) {
  static std::atomic<int> counter{0};
  std::string base = work + "/fetch-" + std::to_string(counter++);
  std::vector<std::string> args = {"-s", "-x", stack.Proxy(), "--max-time", "120", "-D", base + ".headers",
                                   "-o", base + ".body", "-w", "%{http_code}"};
  args.insert(args.end(), curlArgs.begin(), curlArgs.end());
  args.push_back(url);
  ToolResult r = RunTool("/usr/bin/curl", args);
  Fetched fetched;
  fetched.curlStatus = r.status;
  fetched.httpStatus = std::atoi(r.out.c_str());
  fetched.headers = ReadFile(base + ".headers");
  fetched.body = ReadFile(base + ".body");
  fs::remove(base + ".headers");
  fs::remove(base + ".body");
  return fetched;
}

// Checks every block the same way: status, page, and the headers naming
// the outcome (and, for a threat, the threat).
void ExpectBlocked(const Fetched& fetched, const std::string& outcome, const std::string& url,
                   const std::string& threat = "") {
  EXPECT_EQ(fetched.curlStatus, 0);
  EXPECT_EQ(fetched.httpStatus, 403) << fetched.headers << fetched.body;
  EXPECT_NE(fetched.headers.find("X-Vexgard-Status: " + outcome), std::string::npos) << fetched.headers;
  EXPECT_NE(fetched.body.find(url), std::string::npos) << "the page names the address\n" << fetched.body;
  // Each outcome has its own page, from the operator's templates.
  const char* heading = outcome == "infected"        ? "<h1>This file was blocked</h1>"
                        : outcome == "not-scannable" ? "<h1>This file could not be scanned</h1>"
                                                     : "<h1>The virus scanner is not available</h1>";
  EXPECT_NE(fetched.body.find(heading), std::string::npos) << fetched.body;
  if (!threat.empty()) {
    EXPECT_NE(fetched.headers.find("X-Infection-Found: Type=0; Resolution=2; Threat=" + threat + ";"),
              std::string::npos)
        << fetched.headers;
    EXPECT_NE(fetched.headers.find("X-Virus-ID: " + threat), std::string::npos) << fetched.headers;
    EXPECT_NE(fetched.body.find(threat), std::string::npos) << fetched.body;
  }
}

std::string Zip(const std::string& folder, const std::string& name, const std::string& member,
                const std::string& content, const std::string& password = "") {
  std::string staged = WriteFile(folder + "/.zip-stage/" + member, content);
  std::vector<std::string> args = {"-q", "-j"};
  if (!password.empty()) args.insert(args.end(), {"-P", password});
  args.insert(args.end(), {folder + "/" + name, staged});
  RunOrThrow("/usr/bin/zip", args);
  fs::remove_all(folder + "/.zip-stage");
  return folder + "/" + name;
}

// c-icap writes a request's access-log line once the request has ended,
// which may be a moment after the client has its answer.
std::string AccessLogWith(const CProxyStack& stack, const std::string& text) {
  std::string log;
  WaitUntil([&] { return (log = stack.AccessLog()).find(text) != std::string::npos; }, std::chrono::seconds(10));
  return log;
}

class IcapGatewayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    s = new Shared;
  }
  static void TearDownTestSuite() {
    delete s;
    s = nullptr;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "Squid switches to its own user only when started as root";
    ASSERT_TRUE(s && s->stack) << (s ? s->failure : "");
  }

  // What every test of the suite shares: one machine root with a published
  // engine, the origin with its files, and the proxy stack.
  struct Shared {
    TempRoot root;
    std::unique_ptr<CPublishedMachine> machine;
    std::unique_ptr<UpdateServer> origin;
    std::unique_ptr<CProxyStack> stack;
    GatewayFiles gateway;
    std::string files;
    std::string work;
    std::string failure;

    Shared() {
      try {
        machine = std::make_unique<CPublishedMachine>(root);
        gateway = InstallGatewayFiles(root / "gateway");

        files = root / "files";
        work = root / "work";
        fs::create_directories(work);
        WriteFile(files + "/clean.txt", "nothing to see here\n");
        WriteFile(files + "/eicar.com", EicarText());
        Zip(files, "eicar.zip", "eicar.com", EicarText());
        Zip(files, "encrypted.zip", "notes.txt", "a clean note\n", "secret");
        Zip(files, "mixed.zip", "notes.txt", "a clean note\n");
        Zip(files, "mixed.zip", "eicar.com", EicarText());
        WriteFile(files + "/200k.bin", RandomBytes(200 * 1024, 1));
        WriteFile(files + "/1m.bin", RandomBytes(1024 * 1024, 2));
        std::string big = RandomBytes(50 * 1024 * 1024, 3);
        WriteFile(files + "/50m.bin", big);
        WriteFile(files + "/50m-eicar.bin", big + EicarText());
        WriteFile(files + "/1m-eicar.bin", big.substr(0, 1024 * 1024) + EicarText());
        big.clear();
        // Larger than the service's maximum below; its content does not matter.
        std::ofstream(files + "/too-large.bin").close();
        fs::resize_file(files + "/too-large.bin", 64 * 1024 * 1024);
        origin = std::make_unique<UpdateServer>(files, work + "/origin");
        stack = std::make_unique<CProxyStack>(work + "/main", gateway, std::vector<std::string>{
                                                                  "vexgard.MaxObjectSize 60M",
                                                                  "vexgard.VersionCheckInterval 1",
                                                              });
      } catch (const std::exception& e) {
        failure = e.what();
        stack.reset();
      }
    }
    ~Shared() { stack.reset(); }
  };
  static Shared* s;

  Fetched Get(const std::string& name) { return Fetch(*s->stack, s->origin->Url("/" + name), s->work); }
};

IcapGatewayTest::Shared* IcapGatewayTest::s = nullptr;

TEST_F(IcapGatewayTest, CleanDownloadsArriveWholeAndThreatsAreBlockedWithThePage) {
  for (const char* name : {"clean.txt", "200k.bin"}) {
    Fetched clean = Get(name);
    EXPECT_EQ(clean.curlStatus, 0) << name;
    EXPECT_EQ(clean.httpStatus, 200) << name;
    EXPECT_TRUE(clean.body == ReadFile(s->files + "/" + name)) << name << " arrived changed";
  }

  ExpectBlocked(Get("eicar.com"), "infected", s->origin->Url("/eicar.com"), kThreat);
  ExpectBlocked(Get("eicar.zip"), "infected", s->origin->Url("/eicar.zip"), kThreat);

  // The access log names the threat and the action; the statistics count.
  std::string access = AccessLogWith(*s->stack, std::string("RESPMOD 200 infected block ") + kThreat);
  EXPECT_NE(access.find(std::string("RESPMOD 200 infected block ") + kThreat), std::string::npos) << access;
  EXPECT_NE(access.find("RESPMOD 204 clean pass"), std::string::npos) << "a small clean body is answered 204\n"
                                                                      << access;
  std::string statistics = s->stack->Statistics();
  for (const char* counter : {"Objects scanned", "Clean", "Infected", "Blocked", "Not scannable", "Scan errors",
                              "Body bytes scanned"})
    EXPECT_NE(statistics.find(counter), std::string::npos) << counter << "\n" << statistics;
  EXPECT_EQ(statistics.find("Infected : 0\n"), std::string::npos) << statistics;
  EXPECT_NE(statistics.find("Not scannable : 0\n"), std::string::npos) << "nothing unscannable was fetched yet\n"
                                                                       << statistics;
  EXPECT_EQ(statistics.find("Body bytes scanned : 0 Kbs"), std::string::npos) << statistics;
  // The plug-in's own log lines are in c-icap's log.
  EXPECT_NE(s->stack->ServerLog().find("vexgard: plug-in: "), std::string::npos);
}

TEST_F(IcapGatewayTest, UploadsAreScannedBeforeTheyReachTheServer) {
  std::string upload = WriteFile(s->work + "/upload-eicar.txt", EicarText());
  std::string url = s->origin->Url("/upload/eicar");
  ExpectBlocked(Fetch(*s->stack, url, s->work, {"-F", "file=@" + upload}), "infected", url, kThreat);
  auto reached = [](const std::string& path) {
    for (const std::string& line : s->origin->Requests())
      if (line == "POST " + path) return true;
    return false;
  };
  EXPECT_FALSE(reached("/upload/eicar")) << "the upload reached the server";

  std::string cleanUpload = WriteFile(s->work + "/upload-clean.bin", RandomBytes(300 * 1024, 4));
  Fetched passed = Fetch(*s->stack, s->origin->Url("/upload/clean"), s->work, {"--data-binary", "@" + cleanUpload});
  EXPECT_EQ(passed.httpStatus, 200) << passed.headers << passed.body;
  EXPECT_TRUE(reached("/upload/clean"));
  EXPECT_NE(passed.body.find("received " + std::to_string(300 * 1024) + " bytes"), std::string::npos) << passed.body;
  std::string access = AccessLogWith(*s->stack, std::string("REQMOD 200 infected block ") + kThreat);
  EXPECT_NE(access.find(std::string("REQMOD 200 infected block ") + kThreat), std::string::npos) << access;
}

// Large bodies flow while they arrive (Squid 5.7 would otherwise stall on
// them); the end stays back until the verdict, so a threat at the very end
// leaves the client with an incomplete file.
TEST_F(IcapGatewayTest, LargeDownloadsArriveWholeUnlessTheirEndHoldsAThreat) {
  for (const char* name : {"1m.bin", "50m.bin"}) {
    Fetched fetched = Get(name);
    EXPECT_EQ(fetched.curlStatus, 0) << name;
    EXPECT_EQ(fetched.httpStatus, 200) << name;
    EXPECT_EQ(fetched.body.size(), fs::file_size(s->files + "/" + name)) << name;
    EXPECT_TRUE(fetched.body == ReadFile(s->files + "/" + name)) << name << " arrived changed";
  }

  Fetched cut = Get("50m-eicar.bin");
  EXPECT_NE(cut.curlStatus, 0) << "the transfer ended normally";
  EXPECT_LT(cut.body.size(), fs::file_size(s->files + "/50m-eicar.bin"));
  EXPECT_EQ(cut.body.find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE"), std::string::npos);
  EXPECT_NE(s->stack->ServerLog().find("breaking off the transfer of " + s->origin->Url("/50m-eicar.bin")),
            std::string::npos);

  // Squid counts each transfer broken off as a failure of the ICAP service;
  // many of them must not make it suspend the service, which would fail
  // every request after them.
  for (int i = 0; i < 15; ++i) {
    Fetched late = Get("1m-eicar.bin");
    EXPECT_NE(late.curlStatus, 0) << i;
    EXPECT_LT(late.body.size(), fs::file_size(s->files + "/1m-eicar.bin")) << i;
  }
  Fetched after = Get("200k.bin");
  EXPECT_EQ(after.httpStatus, 200) << "the service was suspended\n" << after.headers << after.body;
  EXPECT_TRUE(after.body == ReadFile(s->files + "/200k.bin"));

  // No spool file stays behind.
  EXPECT_TRUE(fs::is_empty(s->stack->SpoolFolder()));
}

TEST_F(IcapGatewayTest, WhatCannotBeScannedFollowsThePolicy) {
  // By default it is blocked, with its own page.
  ExpectBlocked(Get("encrypted.zip"), "not-scannable", s->origin->Url("/encrypted.zip"));
  Fetched large = Get("too-large.bin");
  ExpectBlocked(large, "not-scannable", s->origin->Url("/too-large.bin"));
  EXPECT_NE(large.body.find("larger than the gateway"), std::string::npos) << large.body;

  // Told to pass, it passes unchanged, but never as a 204 ("scanned clean").
  // (Its own c-icap, whose scanner objects hold moniker lock files of their
  // own while they live.)
  auto locks = [] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(s->machine->install + "/Temp"))
      n += entry.path().extension() == ".lck";
    return n;
  };
  const std::size_t locksBefore = locks();
  {
    CProxyStack passing(s->work + "/passing", s->gateway, {"vexgard.NotScannable pass", "vexgard.MaxObjectSize 512K"});
    Fetched encrypted = Fetch(passing, s->origin->Url("/encrypted.zip"), s->work);
    EXPECT_EQ(encrypted.httpStatus, 200);
    EXPECT_TRUE(encrypted.body == ReadFile(s->files + "/encrypted.zip"));
    Fetched over = Fetch(passing, s->origin->Url("/1m.bin"), s->work);  // over the maximum
    Fetched under = Fetch(passing, s->origin->Url("/200k.bin"), s->work);
    EXPECT_TRUE(over.body == ReadFile(s->files + "/1m.bin"));
    EXPECT_TRUE(under.body == ReadFile(s->files + "/200k.bin"));
    std::string access = AccessLogWith(passing, "RESPMOD 200 clean pass");
    std::size_t passed = 0;
    for (std::size_t at = 0; (at = access.find("RESPMOD 200 not-scannable pass", at)) != std::string::npos; ++at)
      ++passed;
    EXPECT_EQ(passed, 2u) << "the encrypted archive and the object over the maximum\n" << access;
    EXPECT_EQ(access.find("RESPMOD 204 not-scannable"), std::string::npos) << access;
    EXPECT_GT(locks(), locksBefore);
  }
  EXPECT_EQ(locks(), locksBefore) << "a stopped c-icap child releases its scanner objects";
}

// Asked to, the service passes what the plug-in's scan-and-clean made of
// an infected body, marked as such; by default it blocks it like any other.
TEST_F(IcapGatewayTest, DisinfectionWhenAskedPassesTheCleanedArchive) {
  ExpectBlocked(Get("mixed.zip"), "infected", s->origin->Url("/mixed.zip"), kThreat);

  CProxyStack cleaning(s->work + "/cleaning", s->gateway, {"vexgard.Disinfect on"});
  Fetched cleaned = Fetch(cleaning, s->origin->Url("/mixed.zip"), s->work);
  EXPECT_EQ(cleaned.httpStatus, 200) << cleaned.headers;
  EXPECT_NE(cleaned.headers.find("X-Vexgard-Status: disinfected"), std::string::npos) << cleaned.headers;
  EXPECT_NE(cleaned.headers.find(std::string("X-Infection-Found: Type=0; Resolution=1; Threat=") + kThreat + ";"),
            std::string::npos)
      << cleaned.headers;
  EXPECT_NE(cleaned.headers.find("Content-Length: " + std::to_string(cleaned.body.size()) + "\r\n"),
            std::string::npos)
      << cleaned.headers;
  std::string archive = WriteFile(s->work + "/cleaned.zip", cleaned.body);
  ToolResult listed = RunTool("/usr/bin/unzip", {"-Z1", archive});
  EXPECT_EQ(listed.out, "notes.txt\n") << "only the clean member is left\n" << listed.out << listed.err;

  // A plain infected file cannot be cleaned: it is blocked.
  ExpectBlocked(Fetch(cleaning, s->origin->Url("/eicar.com"), s->work), "infected", s->origin->Url("/eicar.com"),
                kThreat);
  std::string access = AccessLogWith(cleaning, "RESPMOD 200 infected block");
  EXPECT_NE(access.find(std::string("RESPMOD 200 infected disinfect ") + kThreat), std::string::npos) << access;
}

// New virus data published while requests keep coming: a file that was
// clean is blocked once the service's objects have reloaded (the plug-in
// checks every 15 seconds), the ISTag changes, and no request fails.
TEST_F(IcapGatewayTest, NewVirusDataTakesEffectUnderLoadWithoutAFailedRequest) {
  const std::string marker = "VEXGARD-GATEWAY-RELOAD-MARKER-6f1c";
  WriteFile(s->files + "/marked.bin", RandomBytes(4096, 5) + marker + RandomBytes(4096, 6));
  Fetched before = Get("marked.bin");
  ASSERT_EQ(before.httpStatus, 200) << "the marked file is clean under the first data";
  std::string istagBefore = s->stack->Options();

  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  std::mutex failuresLock;
  std::string failures;
  std::vector<std::thread> load;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (int t = 0; t < 4; ++t) {
    load.emplace_back([&, t] {
      const std::string name = t % 2 ? "200k.bin" : "clean.txt";
      const std::string expected = ReadFile(s->files + "/" + name);
      for (int i = 0; i < 400 && !stop && std::chrono::steady_clock::now() < deadline; ++i) {
        Fetched f = Get(name);
        ++done;
        if (f.curlStatus != 0 || f.httpStatus != 200 || f.body != expected) {
          ++failed;
          std::lock_guard<std::mutex> guard(failuresLock);
          failures += name + ": curl " + std::to_string(f.curlStatus) + ", HTTP " + std::to_string(f.httpStatus) + "\n";
        }
      }
    });
  }

  ToolResult update = s->machine->PublishMarker("7.2", "Gateway-Reload-Marker", marker);
  ASSERT_EQ(update.status, 0) << update.err;
  std::string status;
  EXPECT_TRUE(WaitUntil(
      [&] {
        status = RunTool(ToolPath("vexctl"), {"status"}).out;
        return status.find("Vexgard updated.") != std::string::npos || status.find("Error") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << status;
  EXPECT_NE(status.find("Vexgard updated."), std::string::npos) << status << s->machine->vexfetch->Output();

  Fetched after;
  bool blocked = WaitUntil(
      [&] {
        after = Get("marked.bin");
        return after.httpStatus == 403;
      },
      std::chrono::seconds(60));
  stop = true;
  for (auto& thread : load) thread.join();

  EXPECT_TRUE(blocked) << "the new data never took effect: HTTP " << after.httpStatus;
  ExpectBlocked(after, "infected", s->origin->Url("/marked.bin"), "Gateway-Reload-Marker");
  EXPECT_GT(done.load(), 20) << "the load did not run";
  EXPECT_EQ(failed.load(), 0) << failures;
  std::string istagAfter;
  EXPECT_TRUE(WaitUntil(
      [&] {
        istagAfter = s->stack->Options();
        return istagAfter.find("ISTag") != std::string::npos && istagAfter != istagBefore;
      },
      std::chrono::seconds(20)))
      << istagBefore << istagAfter;
}

// Without a published engine nothing can be scanned: the failure policy
// decides, by default with the failure page.
TEST(IcapGatewayWithoutEngineTest, TheFailurePolicyApplies) {
  if (::geteuid() != 0) GTEST_SKIP() << "Squid switches to its own user only when started as root";
  TempRoot root;
  fs::permissions(root.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  std::string install = root / "opt/vexgard";
  RunOrThrow(ToolPath("vexreg"), {"add", "HKLM\\SOFTWARE\\Quarrix\\Vexgard", "InstallPath", "REG_SZ", install});
  fs::create_directories(install + "/Temp");
  // The product key readable by the gateways, as the service leaves it;
  // only no engine was ever published.
  EnsureGatewayGroup();
  gid_t group = ::getgrnam("vexscan")->gr_gid;
  fs::create_directories(root / "var/lib/vexgard/engine-state");
  WriteFile(install + "/lock", "");
  for (const auto& [path, mode] : {std::pair<std::string, mode_t>{root / "var/lib/vexgard", 0750},
                                   {root / "var/lib/vexgard/engine-state", 03770},
                                   {root / "var/lib/vexgard/registry.db", 0640}, {install + "/Temp", 01770},
                                   {install + "/lock", 0640}}) {
    ASSERT_EQ(::chown(path.c_str(), 0, group), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  std::string files = root / "files";
  WriteFile(files + "/clean.txt", "nothing to see here\n");
  GatewayFiles gateway = InstallGatewayFiles(root / "gateway");
  UpdateServer origin(files, root / "origin");

  {
    CProxyStack stack(root / "closed", gateway, {});
    Fetched fetched = Fetch(stack, origin.Url("/clean.txt"), root.Path());
    ExpectBlocked(fetched, "failure", origin.Url("/clean.txt"));
    std::string access = AccessLogWith(stack, "RESPMOD 200 failure block");
    EXPECT_NE(access.find("RESPMOD 200 failure block"), std::string::npos) << access;
    EXPECT_EQ(access.find("RESPMOD 204"), std::string::npos) << access;
    EXPECT_NE(fetched.body.find("Engine path could not be determined"), std::string::npos) << "the page says why\n"
                                                                                            << fetched.body;
  }
  CProxyStack open(root / "open", gateway, {"vexgard.ScanFailure pass"});
  Fetched passed = Fetch(open, origin.Url("/clean.txt"), root.Path());
  EXPECT_EQ(passed.httpStatus, 200);
  EXPECT_EQ(passed.body, "nothing to see here\n");
  std::string access = AccessLogWith(open, "RESPMOD 200 failure pass");
  EXPECT_NE(access.find("RESPMOD 200 failure pass"), std::string::npos) << access;
  EXPECT_NE(open.ServerLog().find("failure"), std::string::npos);
}

}  // namespace
