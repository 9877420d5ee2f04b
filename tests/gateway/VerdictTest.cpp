// What a scan's result becomes, and what the policy makes of it: nothing
// that was not scanned clean ever passes as clean.
#include <gtest/gtest.h>

#include "gateway/common/Verdict.h"

using namespace VexgardGateway;

namespace {

// Each row gives the plugin's code, virus name and message, then the expected outcome, threat and
// reason. Codes 0 and 4 are clean. An empty virus name becomes "Unnamed threat". Code 2 with no
// message gets "File is encrypted" as its reason. For code -1 the message decides: the scan-limit
// text is NotScannable, while any other text or none is Failure. An unknown code such as 7 is
// Failure, with the code and the message in the reason.
TEST(VerdictTest, EveryResultOfThePlugInHasItsOutcome) {
  struct Case {
    int code;
    const char* virus;
    const char* message;
    Outcome outcome;
    const char* threat;
    const char* reason;
  };
  const Case cases[] = {
      {0, nullptr, nullptr, Outcome::Clean, "", ""},
      {4, nullptr, nullptr, Outcome::Clean, "", ""},  // clean, old virus data
      {1, "EICAR-AV-Test", "Virus found", Outcome::Infected, "EICAR-AV-Test", "Virus found"},
      {1, "", nullptr, Outcome::Infected, "Unnamed threat", ""},
      {2, nullptr, "File is encrypted", Outcome::NotScannable, "", "File is encrypted"},
      {2, nullptr, nullptr, Outcome::NotScannable, "", "File is encrypted"},
      {3, nullptr, "Multipart or corrupt zip file", Outcome::NotScannable, "", "Multipart or corrupt zip file"},
      {-1, nullptr, "File exceeds the scan limits", Outcome::NotScannable, "", "File exceeds the scan limits"},
      {-1, nullptr, "SaviPtr is null: no engine", Outcome::Failure, "", "SaviPtr is null: no engine"},
      {-1, nullptr, "File could not be opened", Outcome::Failure, "", "File could not be opened"},
      {-1, nullptr, nullptr, Outcome::Failure, "", "Not scanned"},
      {7, nullptr, "odd", Outcome::Failure, "", "The scanner answered the unknown result 7: odd"},
  };
  for (const Case& c : cases) {
    Verdict v = ClassifyScan(c.code, c.virus, c.message);
    // A null message is streamed as an empty string, because streaming a null char pointer is
    // undefined.
    EXPECT_EQ(v.outcome, c.outcome) << c.code << " " << (c.message ? c.message : "");
    EXPECT_EQ(v.threat, c.threat) << c.code;
    EXPECT_EQ(v.reason, c.reason) << c.code;
  }
}

// A default-constructed Policy blocks both NotScannable and Failure, so only Clean passes.
TEST(VerdictTest, ThePolicyDecidesOnlyWhatWasNotScannedAndBlocksByDefault) {
  Policy closed;
  EXPECT_EQ(Decide(Outcome::Clean, closed), Action::Pass);
  EXPECT_EQ(Decide(Outcome::Infected, closed), Action::Block);
  EXPECT_EQ(Decide(Outcome::NotScannable, closed), Action::Block);
  EXPECT_EQ(Decide(Outcome::Failure, closed), Action::Block);

  // Even with both of the policy's actions set to Pass, Infected still blocks: the policy only
  // chooses for the two outcomes that were not scanned.
  Policy open{Action::Pass, Action::Pass};
  EXPECT_EQ(Decide(Outcome::Infected, open), Action::Block) << "a threat is never passed";
  EXPECT_EQ(Decide(Outcome::NotScannable, open), Action::Pass);
  EXPECT_EQ(Decide(Outcome::Failure, open), Action::Pass);

  Action action = Action::Pass;
  // Matching ignores case, as "BLOCK" and "pass" show, but it takes the whole word only: a prefix,
  // a longer word or a trailing space is refused.
  EXPECT_TRUE(ParseAction("BLOCK", action));
  EXPECT_EQ(action, Action::Block);
  EXPECT_TRUE(ParseAction("pass", action));
  EXPECT_EQ(action, Action::Pass);
  for (const char* wrong : {"", "allow", "passed", "block "}) EXPECT_FALSE(ParseAction(wrong, action)) << wrong;
  // The last accepted word set Pass, and each refused parse must leave the output exactly as it
  // was.
  EXPECT_EQ(action, Action::Pass) << "a refused word changes nothing";
}

}  // namespace
