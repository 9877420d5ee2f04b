// The mail gateway end to end: a real Postfix, with a configuration and a
// queue of its own on loopback ports, hands every message to vexgard-milter,
// which scans with the engine a real Vexfetch published from a real update
// server, and relays what it accepts to Postfix's own smtp-sink, which the
// test reads. Messages are sent with Python's smtplib. The machine's own
// mail system is left alone.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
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

// The threat name the engine gives the EICAR test file. The refusal replies and the milter's log
// are matched against it.
constexpr const char* kThreat = "EICAR-AV-Test";

// A message whose subject is `subject`, with an attachment when given.
std::string Message(const std::string& subject, const std::string& attachmentName = "",
                    const std::string& attachment = "", const std::string& extraHeaders = "") {
  // Lines end in CRLF. extraHeaders goes in before MIME-Version, which lets a test add a forged
  // header. Without an attachment the body is plain text. With one, the message is multipart/mixed
  // with boundary "part", and the attachment is base64 split into lines.
  std::string text = "From: sender@example.test\r\nTo: recipient@example.test\r\nSubject: " + subject + "\r\n" +
                     extraHeaders + "MIME-Version: 1.0\r\n";
  if (attachmentName.empty()) return text + "Content-Type: text/plain\r\n\r\nHello from the test.\r\n";
  return text + "Content-Type: multipart/mixed; boundary=\"part\"\r\n\r\n--part\r\nContent-Type: text/plain\r\n\r\n"
                "See the attachment.\r\n--part\r\nContent-Type: application/octet-stream; name=\"" + attachmentName +
         "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" + attachmentName +
         "\"\r\n\r\n" + Base64Lines(attachment) + "\r\n--part--\r\n";
}


// A Postfix of the test's own: one smtpd port per milter (each with the
// milter's options), delivering everything it accepts to smtp-sink.
class CMailStack {
 public:
  // milters: for each smtpd port, the milter's address ("inet:PORT@127.0.0.1")
  // and any further "-o name=value" settings of that port.
  CMailStack(const std::string& work, const std::vector<std::string>& milters) : m_work(work) {
    // data is given to the postfix user. sink is given to nobody, because smtp-sink runs with -u
    // nobody and must write there.
    for (const char* folder : {"/conf", "/queue", "/data", "/sink"}) fs::create_directories(work + folder);
    GiveTo(work + "/data", "postfix");
    GiveTo(work + "/sink", "nobody");
    int sinkPort = FreePort();
    // smtp-sink writes each received message to a file in sink whose name starts with the time
    // (%H%M%S.). The trailing 100 is its listen backlog.
    m_sink = std::make_unique<ChildProcess>(
        "/usr/sbin/smtp-sink", std::vector<std::string>{"-u", "nobody", "-d", work + "/sink/%H%M%S.", "127.0.0.1:" +
                                                                                                          std::to_string(sinkPort),
                                                        "100"});
    // Every occurrence of each placeholder in the main.cf template is replaced by the work folder
    // or the sink port.
    std::string mainConfig = ReadFile(POSTFIX_TEMPLATES "/main.cf.in");
    for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"@WORK@", work}, {"@SINK_PORT@", std::to_string(sinkPort)}})
      for (size_t at; (at = mainConfig.find(name)) != std::string::npos;) mainConfig.replace(at, name.size(), value);
    WriteFile(work + "/conf/main.cf", mainConfig);
    std::string master;
    // Each milter gets its own smtpd listener on a free loopback port, with smtpd_milters set to
    // that entry. A "\n  -o ..." inside the entry becomes a further option of the same service.
    // m_ports keeps the order of milters, so Port(i) is the port of entry i.
    for (const std::string& milter : milters) {
      m_ports.push_back(FreePort());
      master += "127.0.0.1:" + std::to_string(m_ports.back()) + " inet n - n - - smtpd\n  -o smtpd_milters=" +
                milter + "\n";
    }
    // The template's own services follow the generated listeners.
    master += ReadFile(POSTFIX_TEMPLATES "/master.cf.in");
    WriteFile(work + "/conf/master.cf", master);
    ToolResult started = RunTool("/usr/sbin/postfix", {"-c", work + "/conf", "start"});
    // Start counts as done only once the first listener accepts connections. On failure, the error
    // carries Postfix's output and its maillog.
    if (started.status != 0 ||
        !WaitUntil([&] { return AcceptsConnections(m_ports.front()); }, std::chrono::seconds(30)))
      throw std::runtime_error("Postfix did not start: " + started.err + ReadFile(work + "/maillog"));
  }
  ~CMailStack() {
    // The results are not checked, so tearing down an instance that failed part-way does not
    // throw.
    RunTool("/usr/sbin/postfix", {"-c", m_work + "/conf", "abort"});
    RunTool("/usr/sbin/postfix", {"-c", m_work + "/conf", "stop"});
  }
  int Port(size_t i) const { return m_ports.at(i); }
  // The delivered message whose subject is given; empty until it arrives.
  // (smtp-sink writes what it received with plain line feeds.)
  std::string Delivered(const std::string& subject) const {
    // Every sink file is read on each call. The subject must fill the whole line between line
    // feeds, so asking for "load-1-1" does not match "load-1-10".
    for (const auto& entry : fs::directory_iterator(m_work + "/sink")) {
      std::string text = ReadFile(entry.path().string());
      if (text.find("\nSubject: " + subject + "\n") != std::string::npos) return text;
    }
    return "";
  }
  // How many messages wait in the hold queue.
  size_t Held() const {
    size_t count = 0;
    // The hold folder may not exist before the first message is held. Every entry is counted
    // recursively, subfolders included, so callers compare against an earlier count rather than an
    // absolute number.
    if (fs::exists(m_work + "/queue/hold"))
      for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(m_work + "/queue/hold")) ++count;
    return count;
  }
  std::string Log() const { return ReadFile(m_work + "/maillog"); }

 private:
  std::string m_work;
  std::vector<int> m_ports;
  std::unique_ptr<ChildProcess> m_sink;
};

// vexgard-milter as an unprivileged user in group vexscan, on a loopback port.
class CMilter {
 public:
  // setpriv switches to user nobody and group vexscan and drops the supplementary groups before it
  // runs the milter. The work folder is given to nobody and becomes the temp folder. A version
  // check every second lets new virus data take effect quickly. VEXGARD_ROOT picks the machine
  // root, and leak detection is off.
  CMilter(const std::string& work, const std::string& program, const std::string& plugin, const std::string& root,
          const std::vector<std::string>& options)
      : m_port(FreePort()) {
    fs::create_directories(work);
    GiveTo(work, "nobody");
    std::vector<std::string> args = {"--reuid=nobody", "--regid=vexscan", "--clear-groups", "--", program,
                                     "--socket", "inet:" + std::to_string(m_port) + "@127.0.0.1", "--plugin", plugin,
                                     "--temp-folder", work, "--version-check-interval", "1"};
    args.insert(args.end(), options.begin(), options.end());
    m_process = std::make_unique<ChildProcess>("/usr/bin/setpriv", args,
                                               std::vector<std::string>{"VEXGARD_ROOT=" + root,
                                                                        "ASAN_OPTIONS=detect_leaks=0"});
    // The milter is only usable once its port accepts, within 30 s. Otherwise the error carries
    // its output.
    if (!WaitUntil([&] { return AcceptsConnections(m_port); }, std::chrono::seconds(30)))
      throw std::runtime_error("vexgard-milter did not start: " + m_process->Output());
  }
  ~CMilter() {
    // SIGTERM followed by Wait makes sure the process has ended before the object goes.
    m_process->Signal(SIGTERM);
    m_process->Wait();
  }
  // This is the "inet:HOST:PORT" form written into smtpd_milters, not the "inet:PORT@HOST" form
  // passed to the milter's --socket.
  std::string Address() const { return "inet:127.0.0.1:" + std::to_string(m_port); }
  std::string Output() const { return m_process->Output(); }

 private:
  int m_port;
  std::unique_ptr<ChildProcess> m_process;
};

class MilterPostfixTest : public ::testing::Test {
 protected:
  // The shared stack is built once per suite and only as root. Otherwise s stays null and every
  // test skips in SetUp.
  static void SetUpTestSuite() {
    if (::geteuid() == 0) s = new Shared;
  }
  static void TearDownTestSuite() {
    delete s;
    s = nullptr;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "Postfix starts only as root";
    // If the shared setup failed, each test fails with the error it caught.
    ASSERT_TRUE(s && s->mail) << (s ? s->failure : "");
  }

  // These index the smtpd listeners, in the order given to CMailStack below. s->milters has no
  // entry for kMilterDown, so the slow milter is s->milters[3], while its port is kSlow, 4.
  enum Port { kStrict, kLenient, kNoEngine, kMilterDown, kSlow };

  // One machine root with a published engine, three milters (strict
  // defaults with a 1 MiB limit; quarantine and accept-unscannable; one whose
  // machine has no engine) and a port whose milter is not running.
  struct Shared {
    TempRoot root;
    std::unique_ptr<CPublishedMachine> machine;
    std::vector<std::unique_ptr<CMilter>> milters;
    std::unique_ptr<CMailStack> mail;
    std::string work;
    std::string failure;

    Shared() {
      try {
        // Any failure below is caught, recorded in failure, and mail is reset, so every test
        // reports it in SetUp instead of the suite aborting.
        machine = std::make_unique<CPublishedMachine>(root);
        work = root / "work";
        fs::create_directories(work);
        std::string plugin = work + "/Vexscan.so", program = work + "/vexgard-milter";
        fs::copy_file(VEXSCAN_PLUGIN, plugin);
        fs::copy_file(MILTER_PROGRAM, program);
        // The work folder becomes 0755, so nobody can reach the copied plugin and program.
        fs::permissions(work, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                                  fs::perms::group_read | fs::perms::group_exec);

        std::string bare = work + "/bare-root";  // a machine with nothing installed
        fs::create_directories(bare);
        milters.push_back(std::make_unique<CMilter>(work + "/strict", program, plugin, root.Path(),
                                                    std::vector<std::string>{"--max-size", "1M"}));
        milters.push_back(std::make_unique<CMilter>(
            work + "/lenient", program, plugin, root.Path(),
            std::vector<std::string>{"--infected", "quarantine", "--not-scannable", "accept"}));
        // A bare root has no engine, so this milter's scans end as Failure.
        milters.push_back(std::make_unique<CMilter>(work + "/no-engine", program, plugin, bare,
                                                    std::vector<std::string>{}));
        milters.push_back(std::make_unique<CMilter>(work + "/slow", program, plugin, SlowMachine(work + "/slow-root"),
                                                    std::vector<std::string>{"--progress-interval", "1"}));
        mail = std::make_unique<CMailStack>(
            work + "/postfix",
            std::vector<std::string>{milters[0]->Address(), milters[1]->Address(), milters[2]->Address(),
                                     "inet:127.0.0.1:" + std::to_string(FreePort()),
                                     // Postfix waits 2 s for an answer; the scan takes 4.
                                     milters[3]->Address() + "\n  -o milter_content_timeout=2s"});
      } catch (const std::exception& e) {
        failure = e.what();
        mail.reset();
      }
    }
    // Postfix stops before its milters, and both stop before the machine and the temp root are
    // removed.
    ~Shared() {
      mail.reset();
      milters.clear();
    }
  };
  static Shared* s;

  // A machine root of its own whose published engine is the scripted one,
  // taking 4 s for every scan.
  static std::string SlowMachine(const std::string& folder) {
    // The machine gets an install folder with Temp and an engine folder holding the scripted
    // library. The library's config makes each scan take 4000 ms.
    std::string install = folder + "/opt/vexgard", engine = folder + "/engine";
    fs::create_directories(install + "/Temp");
    fs::create_directories(engine);
    fs::copy_file(SCRIPTED_SAVI_LIBRARY, engine + "/savi.so");
    WriteFile(engine + "/scripted-engine.txt", "sweep-delay-ms = 4000\nthreats = 1\n");
    GiveTo(engine, "nobody");
    // Temp becomes root:vexscan with mode 01770: the group may create files there, and the sticky
    // bit keeps each file's owner the only one who can remove it.
    if (::chown((install + "/Temp").c_str(), 0, ::getgrnam("vexscan")->gr_gid) != 0 ||
        ::chmod((install + "/Temp").c_str(), 01770) != 0)
      throw std::runtime_error("cannot prepare " + install + "/Temp");
    // Each value is written with vexreg into the registry of this root, selected by VEXGARD_ROOT.
    for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"InstallPath", install}, {"EnginePath", engine}, {"EngineHash", "slow"}})
      RunOrThrow("/usr/bin/env", {"VEXGARD_ROOT=" + folder, ToolPath("vexreg"), "add",
                                  "HKLM\\SOFTWARE\\Quarrix\\Vexgard", name, "REG_SZ", value});
    // The access the service gives the gateways: the registry to read, the
    // engine state to write.
    std::string store = folder + "/var/lib/vexgard";
    fs::create_directories(store + "/engine-state");
    WriteFile(store + "/engine-state/registry.db", "");
    WriteFile(install + "/lock", "");
    gid_t gateways = ::getgrnam("vexscan")->gr_gid;
    // Everything goes to root:vexscan. The lock and the registries are group-readable.
    // engine-state is 03770, so the group may write there, new files inherit the group, and sticky
    // deletion applies. Its registry.db is group-writable.
    for (auto [path, mode] : std::vector<std::pair<std::string, mode_t>>{{install + "/lock", 0640},
                                                                        {store, 0750},
                                                                        {store + "/registry.db", 0640},
                                                                        {store + "/engine-state", 03770},
                                                                        {store + "/engine-state/registry.db", 0660}})
      if (::chown(path.c_str(), 0, gateways) != 0 || ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot give " + path + " to the gateways");
    return folder;
  }

  // The server's final answer: "250" or "CODE TEXT".
  std::string Send(Port port, const std::string& message) {
    // Load threads call Send at the same time, and the atomic counter gives each message file its
    // own name.
    static std::atomic<int> counter{0};
    std::string path = s->work + "/message-" + std::to_string(++counter) + ".eml";
    WriteFile(path, message);
    ToolResult sent = RunTool("/usr/bin/python3", {SEND_MAIL_SCRIPT, std::to_string(s->mail->Port(port)), path});
    // Trailing CR and LF are cut. If the output holds nothing else, find_last_not_of gives npos,
    // npos + 1 wraps to 0, and the answer is empty.
    std::string answer = sent.out.substr(0, sent.out.find_last_not_of("\r\n") + 1);
    return answer;
  }
  std::string Delivered(const std::string& subject) {
    std::string text;
    // Polls for up to 30 s and returns "" if the message never arrived.
    WaitUntil([&] { return !(text = s->mail->Delivered(subject)).empty(); }, std::chrono::seconds(30));
    return text;
  }
};

MilterPostfixTest::Shared* MilterPostfixTest::s = nullptr;

TEST_F(MilterPostfixTest, CleanMailIsDeliveredWithBothHeadersAndThreatsAreRefusedByName) {
  // The first message may meet the engine still being installed: wait for a clean one to pass.
  std::string answer;
  // Early messages may be temporarily refused while the engine is still being published, so
  // sending retries for up to 60 s until one gets 250.
  ASSERT_TRUE(WaitUntil([&] { return (answer = Send(kStrict, Message("warm-up"))) == "250"; },
                        std::chrono::seconds(60)))
      << answer << s->milters[0]->Output();

  // The sender's own X-Virus-Status header must be removed and replaced by the milter's.
  EXPECT_EQ(Send(kStrict, Message("clean-1", "", "", "X-Virus-Status: Clean (forged by the sender)\r\n")), "250");
  std::string delivered = Delivered("clean-1");
  EXPECT_NE(delivered.find("X-Virus-Scanned: Vexgard (engine "), std::string::npos) << delivered;
  EXPECT_NE(delivered.find("X-Virus-Status: Clean\n"), std::string::npos) << delivered;
  EXPECT_EQ(delivered.find("forged by the sender"), std::string::npos) << "the sender's own status header goes";

  std::string zip = s->work + "/eicar.zip";
  // The zip holds the test virus next to a clean file, so it must be found inside the archive too.
  WriteZip(zip, {{"eicar.com", EicarText()}, {"readme.txt", "hello"}});
  std::string refused = std::string("550 5.7.1 Message refused: it carries the virus ") + kThreat;
  EXPECT_EQ(Send(kStrict, Message("eicar-attached", "eicar.com", EicarText())), refused);
  EXPECT_EQ(Send(kStrict, Message("eicar-zipped", "bundle.zip", ReadFile(zip))), refused);
  // The milter logs each refusal as "infected, reject: NAME".
  EXPECT_NE(s->milters[0]->Output().find("infected, reject: " + std::string(kThreat)), std::string::npos)
      << s->milters[0]->Output();
}

TEST_F(MilterPostfixTest, WhatCannotBeScannedOrHasNoScannerIsNeverAcceptedUnscanned) {
  std::string encrypted = s->work + "/encrypted.zip";
  WriteFile(s->work + "/notes.txt", "a clean note\n");
  // 7za makes a password-protected zip: -bd hides the progress display and -y answers yes to
  // prompts.
  RunOrThrow("/usr/bin/7za", {"a", "-bd", "-y", "-tzip", "-psecret", encrypted, s->work + "/notes.txt"});
  // A 2 MiB attachment is over the strict milter's 1 MiB limit even before base64 makes it larger.
  // rfind(prefix, 0) == 0 tests that the answer starts with the prefix.
  std::string big(2u << 20, 'x');
  const std::string notScannable = "550 5.7.1 Message refused: it could not be scanned (";
  EXPECT_EQ(Send(kStrict, Message("too-large", "big.txt", big)).rfind(notScannable + "the message exceeds", 0), 0u);
  EXPECT_EQ(Send(kStrict, Message("encrypted", "notes.zip", ReadFile(encrypted))).rfind(notScannable, 0), 0u);

  // Where the operator accepts what cannot be scanned, the header says so.
  EXPECT_EQ(Send(kLenient, Message("encrypted-accepted", "notes.zip", ReadFile(encrypted))), "250");
  EXPECT_NE(Delivered("encrypted-accepted").find("X-Virus-Status: Not scanned ("), std::string::npos);

  // No engine on the milter's machine: a temporary failure the client can retry.
  std::string noEngine = Send(kNoEngine, Message("no-engine"));
  // The no-engine milter uses the default failure action, a temporary failure.
  EXPECT_EQ(noEngine.rfind("451 4.7.1 ", 0), 0u) << noEngine;
  // No milter at all: Postfix itself answers with a temporary failure.
  std::string down = Send(kMilterDown, Message("milter-down"));
  EXPECT_EQ(down.rfind("451 4.7.1", 0), 0u) << down;
  // Neither refused message may reach the sink. They are checked at once, without waiting.
  EXPECT_EQ(s->mail->Delivered("no-engine"), "");
  EXPECT_EQ(s->mail->Delivered("milter-down"), "");
}

// The scan takes 4 s and Postfix waits only 2 s for an answer. The message gets 250 only if the
// milter's progress every second keeps Postfix waiting.
TEST_F(MilterPostfixTest, ALongScanKeepsPostfixWaiting) {
  std::string answer = Send(kSlow, Message("slow"));
  EXPECT_EQ(answer, "250") << "Postfix gave up on the milter: " << s->milters[3]->Output();
  EXPECT_NE(Delivered("slow").find("X-Virus-Status: Clean\n"), std::string::npos);
}

TEST_F(MilterPostfixTest, QuarantineHoldsTheMessageInPostfixsQueue) {
  // Earlier tests may already have held messages, so the count is compared with its value now.
  size_t before = s->mail->Held();
  EXPECT_EQ(Send(kLenient, Message("eicar-held", "eicar.com", EicarText())), "250");
  // A quarantined message is accepted with 250 but stays in the hold queue and is never delivered.
  EXPECT_TRUE(WaitUntil([&] { return s->mail->Held() == before + 1; }, std::chrono::seconds(20))) << s->mail->Log();
  EXPECT_EQ(s->mail->Delivered("eicar-held"), "");
}

TEST_F(MilterPostfixTest, NewVirusDataTakesEffectUnderLoadWithoutADeferredMessage) {
  // The marker is clean under the first virus data. PublishMarker then publishes data naming it
  // the threat "Milter-Reload-Marker".
  const std::string marker = "VEXGARD-MILTER-RELOAD-MARKER-3b9e";
  const std::string marked = Message("marked-before", "data.bin", "0123456789" + marker + "9876543210");
  ASSERT_EQ(Send(kStrict, marked), "250") << "the marked message is clean under the first data";

  std::atomic<bool> stop{false};
  std::mutex lock;
  std::vector<std::string> sent, failures;
  std::vector<std::thread> load;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // Four threads send up to 100 messages each, with bodies of 2000, 2500, 3000 and 3500 bytes.
  // They stop at the stop flag or at the 90 s deadline.
  for (int t = 0; t < 4; ++t) {
    load.emplace_back([&, t] {
      for (int i = 0; i < 100 && !stop && std::chrono::steady_clock::now() < deadline; ++i) {
        std::string subject = "load-" + std::to_string(t) + "-" + std::to_string(i);
        std::string answer = Send(kStrict, Message(subject, "notes.txt", std::string(2000 + 500 * t, 'n')));
        // The lock guards the two vectors that all load threads fill.
        std::lock_guard<std::mutex> guard(lock);
        (answer == "250" ? sent : failures).push_back(subject + ": " + answer);
      }
    });
  }

  ToolResult update = s->machine->PublishMarker("7.3", "Milter-Reload-Marker", marker);
  EXPECT_EQ(update.status, 0) << update.err;
  std::string answer;
  // The marked message is sent again until it is refused, for up to 90 s, which shows the new data
  // is in use.
  bool refused = WaitUntil(
      [&] { return (answer = Send(kStrict, marked)).rfind("550 5.7.1", 0) == 0; }, std::chrono::seconds(90));
  // The load stops and its threads are joined before the vectors are read.
  stop = true;
  for (auto& thread : load) thread.join();

  EXPECT_TRUE(refused) << "the new data never took effect: " << answer;
  EXPECT_NE(answer.find("Milter-Reload-Marker"), std::string::npos) << answer;
  // Not one message of the load may be refused or deferred while the data changes.
  EXPECT_TRUE(failures.empty()) << failures.size() << " messages of the load were not accepted, the first: "
                                << (failures.empty() ? "" : failures.front());
  // At least 9 accepted messages show that the load overlapped the update.
  EXPECT_GT(sent.size(), 8u) << "the load did not run";
  std::vector<std::string> missing;
  WaitUntil(
      [&] {
        missing.clear();
        // Each entry is "subject: answer", so the text before the first ':' is the subject to look
        // for.
        for (const std::string& line : sent)
          if (s->mail->Delivered(line.substr(0, line.find(':'))).empty()) missing.push_back(line);
        return missing.empty();
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(missing.empty()) << missing.size() << " messages were accepted but never delivered, the first: "
                               << (missing.empty() ? "" : missing.front());
}

}  // namespace
