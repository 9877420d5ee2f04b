// The engine client's session: one step from a library to an engine
// initialised under a moniker of the client's own, and back in order.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/engine/EngineSession.h"
#include "common/registry/RegistryKey.h"
#include "common/text/StringConversion.h"
#include "engine/EngineTestSupport.h"

using namespace VexgardTest;
using PalderSoftware::CEngineSession;

namespace {

// Each test gets its own root, an engine folder holding a copy of the scripted library, and an
// empty locks folder that must exist before any Open takes a moniker; `failure` is shared, so
// every check reads the outcome of the latest Open.
class EngineSessionTest : public ::testing::Test {
 protected:
  EngineSessionTest() : folder(root, SCRIPTED_SAVI_LIBRARY), locks(root / "locks") {
    std::filesystem::create_directories(locks);
  }
  // An empty library means the folder's own savi.so; the base moniker is always Client, and the
  // outcome is written to the shared failure member.
  bool Open(CEngineSession& session, const std::string& library = "",
            CEngineSession::StaleState stale = CEngineSession::StaleState::kMustBeDeleted) {
    return session.Open(library.empty() ? folder / "savi.so" : library, PalderSoftware::Utf8ToWide(locks), L"Client",
                        1, stale, failure);
  }
  // Counts the occurrences of a line in the scripted engine's log, resuming one character past
  // each hit so that overlapping hits also count.
  int Count(const std::string& line) const {
    std::string log = ReadFile(folder / "scripted-engine.log");
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }

  TempRoot root;
  CEngineFolder folder;
  std::string locks;
  CEngineSession::Failure failure;
};

// The control file makes initialise fail while a moniker's registry key exists, and makes
// Terminate probe Client's lock file; the stale key is created first, so the first session must
// delete it and retry to get Client.
TEST_F(EngineSessionTest, TakesTheFirstFreeMonikerAndTerminatesBeforeGivingItBack) {
  folder.Write("scripted-engine.txt", "initialise-fails-while-key-exists = 1\nterminate-probe = " + locks +
                                          "/Client.lck\n");
  {
    // Scoped so the key handle is closed before any session opens, while the key itself stays
    // behind.
    PalderSoftware::CRegistryKey stale;
    stale.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Sophos\\SAVI\\Client", KEY_ALL_ACCESS);
  }
  CEngineSession first, second, third;
  ASSERT_TRUE(Open(first));
  EXPECT_EQ(first.Moniker(), L"Client") << "the stale state was deleted and the second attempt went through";
  EXPECT_EQ(first.Initialised(), S_OK);
  ASSERT_TRUE(Open(second));
  EXPECT_EQ(second.Moniker(), L"Client-1");
  // A third session finds no moniker it may take, fails at that step and is not left open.
  EXPECT_FALSE(Open(third));
  EXPECT_EQ(failure.step, CEngineSession::Step::kMoniker);
  EXPECT_FALSE(third.IsOpen());

  // Closing must terminate the engine while Client.lck is still locked (the probe logs held
  // exactly once) and only then remove the lock file, which lets the third session take Client.
  first.Close();
  EXPECT_EQ(Count("Terminate probe held"), 1) << "the moniker was still held while the engine ended";
  EXPECT_EQ(Count("Terminate probe free"), 0);
  EXPECT_FALSE(std::filesystem::exists(locks + "/Client.lck"));
  ASSERT_TRUE(Open(third));
  EXPECT_EQ(third.Moniker(), L"Client");
}

// Each case fails at a different step: a missing library fails at load with E_FAIL and a loader
// message, and a scripted initialise code comes back unchanged; no case may leave a moniker taken.
TEST_F(EngineSessionTest, AFailedOpenSaysWhereAndHoldsNothing) {
  struct Case {
    const char* script;
    std::string library;
    CEngineSession::Step step;
    HRESULT code;
  };
  std::vector<Case> cases = {
      {"", root / "missing/savi.so", CEngineSession::Step::kLoad, E_FAIL},
      {"initialise = 0xA0040208\n", "", CEngineSession::Step::kInitialise, static_cast<HRESULT>(0xA0040208)},
  };
  for (const Case& c : cases) {
    folder.Write("scripted-engine.txt", c.script);
    CEngineSession session;
    // Opened in the lenient stale-state mode; the strict default is exercised after the loop.
    EXPECT_FALSE(Open(session, c.library, CEngineSession::StaleState::kDeletedWherePossible)) << c.script;
    EXPECT_EQ(failure.step, c.step) << c.script;
    EXPECT_EQ(failure.code, c.code) << c.script;
    EXPECT_FALSE(session.IsOpen());
    EXPECT_TRUE(std::filesystem::is_empty(locks)) << "no moniker is left taken: " << c.script;
    if (c.step == CEngineSession::Step::kLoad) {
      EXPECT_FALSE(failure.text.empty()) << "the loader's reason";
    }
  }
  // Strict about stale state: an engine state that cannot be deleted is an
  // exception, and nothing is held after it either.
  CEngineSession strict;
  // The control file still holds the last case's script, so initialise keeps answering 0xA0040208;
  // under the strict default this surfaces as an exception rather than a false return.
  EXPECT_ANY_THROW(Open(strict));
  EXPECT_FALSE(strict.IsOpen());
  EXPECT_TRUE(std::filesystem::is_empty(locks));
}

}  // namespace
