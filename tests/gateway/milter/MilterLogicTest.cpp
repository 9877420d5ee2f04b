// The mail gateway's own logic, without libmilter: its options, what it
// does with each verdict, and the private file a message is written to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "gateway/milter/MailDecision.h"
#include "gateway/milter/MessageSpool.h"
#include "gateway/milter/MilterOptions.h"
#include "support/TempRoot.h"

using namespace VexgardMilter;
using VexgardGateway::Outcome;
using VexgardGateway::Verdict;

namespace {

// The file holds "name = value" lines, and "#" starts a comment even after a value. The command
// line comes after the file and overrides it: the file's failure=accept loses to --failure=reject.
// Both "--name=value" and "--name value" are accepted.
TEST(MilterOptions, TheCommandLineOverridesTheFileAndBadValuesAreRefused) {
  VexgardTest::TempRoot root;
  std::string config = root / "milter.conf";
  std::ofstream(config) << "# comment\nsocket = inet:1234@127.0.0.1\ninfected = quarantine  # hold it\n"
                           "max-size = 2M\nfailure = accept\n";
  MilterOptions options;
  std::string error;
  ASSERT_TRUE(ParseMilterOptions({"vexgard-milter", "--config", config, "--failure=reject", "--not-scannable", "accept"},
                                 options, error))
      << error;
  EXPECT_EQ(options.socket, "inet:1234@127.0.0.1");
  EXPECT_EQ(options.infected, OnInfected::Quarantine);
  EXPECT_EQ(options.failure, OnFailure::Reject) << "the command line wins";
  EXPECT_EQ(options.notScannable, OnNotScannable::Accept);
  // "2M" means 2 MiB: 2u << 20 = 2097152 bytes.
  EXPECT_EQ(options.maxMessageBytes, 2u << 20);

  // With no options set, nothing is accepted unscanned.
  MilterOptions defaults;
  EXPECT_EQ(defaults.infected, OnInfected::Reject);
  EXPECT_EQ(defaults.notScannable, OnNotScannable::Reject);
  EXPECT_EQ(defaults.failure, OnFailure::TempFail) << "nothing is accepted unscanned unless asked";

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // A line with no "=" makes the whole file fail, and the error names the file and the line
  // number.
  std::ofstream(root / "bad.conf") << "infected reject\n";
  // Each case only needs its text to appear in the error. A max size of zero and one whose byte
  // count overflows are both refused, and so is a zero progress interval.
  std::vector<Case> cases = {
      {{"--infected", "bounce"}, "bad value \"bounce\" for infected"},
      {{"--failure"}, "needs a value"},
      {{"--max-size", "0"}, "bad value"},
      {{"--max-size", "99999999999G"}, "bad value"},
      {{"--progress-interval", "0"}, "bad value"},
      {{"--colour", "blue"}, "unknown option \"colour\""},
      {{"stray"}, "unexpected argument"},
      {{"--config", root / "missing.conf"}, "cannot read the configuration file"},
      {{"--config", root / "bad.conf"}, "bad.conf:1: expected \"name = value\""},
  };
  for (const Case& c : cases) {
    // The program name goes first, as on a real command line.
    std::vector<std::string> args = {"vexgard-milter"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Each case parses into fresh options, so state left by one refused case cannot mask the next.
    MilterOptions parsed;
    EXPECT_FALSE(ParseMilterOptions(args, parsed, error)) << c.args.front();
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

std::string Header(const MailDecision& decision, const std::string& name) {
  for (const auto& [n, v] : decision.headers)
    if (n == name) return v;
  return "<none>";
}

// strict keeps the defaults: reject, reject, temporary failure. lenient quarantines infected mail
// and accepts both unscannable mail and scanner failures.
TEST(MailDecision, EveryOutcomeHasItsActionReplyAndHeaders) {
  const VexgardGateway::EngineVersions versions{"3.82", "1.01"};
  const Verdict clean{Outcome::Clean, "", ""};
  const Verdict infected{Outcome::Infected, "EICAR-AV-Test", ""};
  const Verdict limited{Outcome::NotScannable, "", "File exceeds the scan limits"};
  const Verdict failed{Outcome::Failure, "", "SaviPtr is null: no engine"};
  MilterOptions strict;
  MilterOptions lenient;
  lenient.infected = OnInfected::Quarantine;
  lenient.notScannable = OnNotScannable::Accept;
  lenient.failure = OnFailure::Accept;
  struct Case {
    const char* name;
    Verdict verdict;
    const MilterOptions* options;
    MailAction action;
    std::string reply;   // code, status and text
    std::string status;  // X-Virus-Status, or <none>
  };
  std::vector<Case> cases = {
      {"clean", clean, &strict, MailAction::Accept, "", "Clean"},
      {"infected", infected, &strict, MailAction::Reject, "550 5.7.1 Message refused: it carries the virus EICAR-AV-Test",
       "<none>"},
      {"infected, quarantine", infected, &lenient, MailAction::Quarantine, "", "Infected (EICAR-AV-Test)"},
      {"not scannable", limited, &strict, MailAction::Reject,
       "550 5.7.1 Message refused: it could not be scanned (File exceeds the scan limits)", "<none>"},
      {"not scannable, accept", limited, &lenient, MailAction::Accept, "", "Not scanned (File exceeds the scan limits)"},
      {"failure", failed, &strict, MailAction::TempFail,
       "451 4.7.1 Message not accepted now: the virus scanner is unavailable, try again later", "<none>"},
      {"failure, accept", failed, &lenient, MailAction::Accept, "",
       "Not scanned (scanner failure: SaviPtr is null: no engine)"},
  };
  for (const Case& c : cases) {
    MailDecision decision = DecideMail(c.verdict, *c.options, versions);
    EXPECT_EQ(decision.action, c.action) << c.name;
    // The reply is joined as "code status text". It is empty when no reply code is set, as for
    // accepted and quarantined mail.
    std::string reply = decision.replyCode.empty()
                            ? ""
                            : decision.replyCode + " " + decision.replyStatus + " " + decision.replyText;
    EXPECT_EQ(reply, c.reply) << c.name;
    EXPECT_EQ(Header(decision, "X-Virus-Status"), c.status) << c.name;
    // A rejected or temporarily failed message carries no headers, so the scanned-by header is
    // only checked where a status header is expected.
    if (c.status != "<none>") {
      EXPECT_EQ(Header(decision, "X-Virus-Scanned"), "Vexgard (engine 3.82, virus data 1.01)") << c.name;
    }
  }
  MilterOptions discard;
  discard.infected = OnInfected::Discard;
  EXPECT_EQ(DecideMail(infected, discard, versions).action, MailAction::Discard);
  // The quarantine reason is "Vexgard: " followed by the same virus wording as the reply.
  EXPECT_EQ(DecideMail(infected, lenient, versions).quarantineReason, "Vexgard: virus EICAR-AV-Test");
  // A threat name is the engine's, from data the sender shaped: it never
  // breaks the reply line or reads as a format.
  Verdict forged{Outcome::Infected, "Evil\r\n250 OK %s%n", ""};
  // CR, LF and "%" each become "_": "Evil\r\n250 OK %s%n" turns into "Evil__250 OK _s_n". Empty
  // versions read as "unknown" in the header.
  EXPECT_EQ(DecideMail(forged, strict, {}).replyText, "Message refused: it carries the virus Evil__250 OK _s_n");
  EXPECT_EQ(Header(DecideMail(clean, strict, {}), "X-Virus-Scanned"), "Vexgard (engine unknown, virus data unknown)");
}

// The limit is 64 bytes. AddHeader writes "Name: value\r\n", EndHeaders writes the blank line, and
// AddBody writes the bytes as given.
TEST(MessageSpool, APrivateFileThatStopsAtTheLimitAndGoes) {
  VexgardTest::TempRoot root;
  CMessageSpool spool(root.Path(), 64);
  ASSERT_TRUE(spool.Open()) << spool.Error();
  struct stat info;
  ASSERT_EQ(::stat(spool.Path().c_str(), &info), 0);
  // Only the owner may read or write the spool file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(spool.AddHeader("Subject", "hello"));
  EXPECT_TRUE(spool.EndHeaders());
  EXPECT_TRUE(spool.AddBody("body\r\n", 6));
  EXPECT_FALSE(spool.OverLimit());
  std::ifstream in(spool.Path());
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The 16-byte header line, 2 bytes of blank line and 6 bytes of body make 24 bytes.
  EXPECT_EQ(content, "Subject: hello\r\n\r\nbody\r\n");

  std::string more(100, 'x');
  EXPECT_TRUE(spool.AddBody(more.data(), more.size()));
  EXPECT_TRUE(spool.OverLimit());
  // Size counts every byte offered, 24 + 100 = 124. The 100-byte chunk would pass 64, so none of
  // it is written and the file stays at 24 bytes. AddBody still returns true, and only OverLimit
  // reports the overflow.
  EXPECT_EQ(spool.Size(), 124u);
  EXPECT_EQ(std::filesystem::file_size(spool.Path()), 24u) << "nothing is kept past the limit";
  std::string path = spool.Path();
  // The path is saved first, because Discard deletes the file.
  spool.Discard();
  EXPECT_FALSE(std::filesystem::exists(path));

  // Open fails in a folder that does not exist, and Error carries the system's text. A later
  // AddBody on the unopened spool returns false.
  CMessageSpool nowhere(root / "missing", 64);
  EXPECT_FALSE(nowhere.Open());
  EXPECT_NE(nowhere.Error().find("No such file"), std::string::npos) << nowhere.Error();
  EXPECT_FALSE(nowhere.AddBody("x", 1));
}

}  // namespace
