// The engine inventory against the real engine and the scripted one.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/platform/FileLock.h"
#include "common/platform/MachineRoot.h"
#include "common/registry/ProductKey.h"
#include "common/registry/RegistryKey.h"
#include "common/text/StringConversion.h"
#include "support/FakeClock.h"
#include "support/RunTool.h"
#include "support/ServiceFixtures.h"
#include "support/TempRoot.h"
#include "updater/store/EngineInventory.h"
#include "updater/service/Vexfetch.h"

using namespace PalderSoftware;
using namespace VexgardTest;
namespace fs = std::filesystem;
namespace PK = PalderSoftware::ProductKey;

namespace {

// Fixture that builds an install folder under a temporary machine root and records it as the
// install path in the product registry key. It points the event log at events.jsonl inside the
// root and makes the service ask the engine through a helper process. m_service is built from
// m_clock, m_wait and m_steps, so those three members must stay declared above it.
class EngineInventoryTest : public ::testing::Test {
 protected:
  EngineInventoryTest() : m_service({m_clock, m_wait, m_steps}) {
    m_install = m_root / "opt/vexgard";
    fs::create_directories(m_install + "/Temp");
    // Gives the install folder a 7za entry that links to the system extractor, so nothing is
    // copied into the root.
    fs::create_symlink("/usr/bin/7za", m_install + "/7za");
    m_key.Create(HKEY_LOCAL_MACHINE, PK::kPath, KEY_ALL_ACCESS);
    m_key.SetString(PK::kInstallPath, Utf8ToWide(m_install));
    ::setenv("VEXGARD_EVENTLOG", (m_root / "events.jsonl").c_str(), 1);
    // The event log is opened only after VEXGARD_EVENTLOG is set, so it writes into this root's
    // events.jsonl, which FailuresNameTheirCause reads.
    m_service.EventLog().Open();
    // The engine is asked in a helper process: the service's own program.
    m_service.SetEngineHelperProgram(ToolPath("../updater/Vexfetch"));
    // Settings are loaded last, once the install path is in the registry.
    EXPECT_TRUE(m_service.Settings().LoadSettings());
  }
  // Clears the variable so that a later test never writes into this root's event file after the
  // root is gone.
  ~EngineInventoryTest() override { ::unsetenv("VEXGARD_EVENTLOG"); }

  // A scripted engine published with the given control file.
  std::string Scripted(const std::string& control) {
    // Every call reuses the same folder, so a test can change the engine's answers by rewriting
    // only the control file.
    std::string folder = m_install + "/Engine/scripted";
    fs::create_directories(folder);
    // Once loaded, an engine library stays mapped: never write over it.
    if (!fs::exists(folder + "/savi.so")) fs::copy_file(SCRIPTED_SAVI_LIBRARY, folder + "/savi.so");
    // The scripted engine reads its answers from this file and writes each call it receives to
    // scripted-engine.log beside it, which the tests read back.
    WriteFile(folder + "/scripted-engine.txt", control);
    // Publishing the folder as the engine path makes the next QueryEngineInfo load this library.
    m_key.SetString(PK::kEnginePath, Utf8ToWide(folder));
    return folder;
  }
  // Runs the inventory step on the service's job and returns the ExceptionBase message, or "" when
  // the step succeeds; other exception types are not caught.
  std::string Failure() {
    try {
      QueryEngineInfo(m_service.Job());
    } catch (const ExceptionBase& e) {
      return e.Message();
    }
    return "";
  }

  TempRoot m_root;
  FakeClock m_clock;
  CEventScheduleWait m_wait;
  NoUpdateSteps m_steps;
  CVexfetch m_service;
  CRegistryKey m_key;
  std::string m_install;
};

TEST_F(EngineInventoryTest, ReadsVersionAndDataFilesFromTheEngine) {
  std::string folder = Scripted(
      "version = 5.12\n"
      "data-version = 4.91 G\n"
      "threats = 1234\n"
      "released = 2026-03-15\n"
      "ide = /somewhere/abc.ide | 0 | 2 | 2026-03-14\n"
      "ide = vdl.vdl | 7 | 3 | 1601-01-01\n"
      "ide = upd.upd | 1 | 9 | 2026-03-01 | fail=type,date\n");
  ASSERT_EQ(Failure(), "");
  EngineInfo info = m_service.Engine();
  EXPECT_EQ(info.engineVersion, L"5.12");
  EXPECT_EQ(info.datVersion, L"4.91 G");
  EXPECT_EQ(info.threatsDetected, 1234u);
  EXPECT_NE(info.releaseDate, 0);
  // The control file lists three ide lines, so exactly three entries must come back, in the same
  // order.
  auto ides = m_service.Ides();
  ASSERT_EQ(ides.size(), 3u);
  EXPECT_EQ(ides[0].name, L"abc.ide") << "the file name part";
  // Traced from the control file: the first entry's type 0 and state 2 come back as "IDE" and the
  // more-than-90-days text, and the second entry's 7 and 3 come back as "Unknown" and "Invalid
  // format".
  EXPECT_EQ(ides[0].type, L"IDE");
  EXPECT_EQ(ides[0].state, L"Update file is in use, but more than 90 days old");
  EXPECT_EQ(ides[1].type, L"Unknown");
  EXPECT_EQ(ides[1].state, L"Invalid format");
  EXPECT_EQ(ides[1].releaseDate, 0) << "a year before 1900 is no date";
  // The third entry's state 9 comes back as "Unknown". Its fail=type,date marks those two fields
  // as failed.
  EXPECT_EQ(ides[2].state, L"Unknown");
  EXPECT_EQ(ides[2].type, L"Unknown") << "a failed field keeps the previous entry's value";
  EXPECT_EQ(ides[2].releaseDate, 0);

  std::string log = ReadFile(m_service.TextLog().CurrentFile().empty() ? "/dev/null" : m_service.TextLog().CurrentFile());
  std::string calls = ReadFile(folder + "/scripted-engine.log");
  // The call log proves that the engine was initialised with the base moniker and that
  // VirusDataDir was set to the engine folder itself.
  EXPECT_NE(calls.find("InitialiseWithMoniker Vexgard"), std::string::npos) << calls;
  EXPECT_NE(calls.find("SetConfigValue VirusDataDir 10 " + folder), std::string::npos) << calls;
  // The moniker's lock file lives in the machine's private folder. Its absence after the query
  // shows that the lock was released.
  EXPECT_FALSE(fs::exists(MachineRoot::PrivateFolder() + "/Vexgard.lck")) << "the moniker is given back";
  EXPECT_FALSE(fs::exists(m_install + "/Temp/Vexgard.lck")) << "nothing of the service's is in the gateways' Temp";
}

// The lock held by `other` makes the base moniker busy, so the query must move on to the "-1"
// moniker. Under this control file, initialisation fails while that moniker's registry key exists,
// so a clean result shows that the stale key was removed before the retry.
TEST_F(EngineInventoryTest, TakesTheNextMonikerAndClearsAStaleOne) {
  std::string folder = Scripted("initialise-fails-while-key-exists = 1\n");
  CFileLock other;
  ASSERT_TRUE(other.TryLock(MachineRoot::PrivateFolder() + "/Vexgard.lck", FileLockMode::Exclusive, true));
  CRegistryKey stale;
  stale.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Sophos\\SAVI\\Vexgard-1", KEY_ALL_ACCESS);
  stale.SetString(L"State", L"corrupt");
  stale.Close();
  ASSERT_EQ(Failure(), "");
  std::string calls = ReadFile(folder + "/scripted-engine.log");
  EXPECT_NE(calls.find("InitialiseWithMoniker Vexgard-1"), std::string::npos) << calls;
  HKEY gone = nullptr;
  // 2 is the status the registry returns for a key it cannot find. FailuresNameTheirCause shows 2
  // paired with "The system cannot find the file specified".
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Sophos\\SAVI\\Vexgard-1", 0, KEY_READ, &gone), 2);
}

// Each step changes one thing and reuses the fixture's registry key: first no engine path at all,
// then an empty folder, a library without the expected export, and then scripted engine answers.
TEST_F(EngineInventoryTest, FailuresNameTheirCause) {
  EXPECT_EQ(Failure(), "No valid engine");

  m_key.SetString(PK::kEnginePath, Utf8ToWide(m_install + "/Engine/empty"));
  fs::create_directories(m_install + "/Engine/empty");
  // rfind(prefix, 0) == 0 checks only that the message starts with the prefix, since the loader's
  // own reason follows it.
  EXPECT_EQ(Failure().rfind("Sophos engine could not be loaded - ", 0), 0u);

  // A library without the class-object export.
  fs::create_directories(m_install + "/Engine/other");
  fs::copy_file("/lib/x86_64-linux-gnu/libz.so.1", m_install + "/Engine/other/savi.so");
  m_key.SetString(PK::kEnginePath, Utf8ToWide(m_install + "/Engine/other"));
  EXPECT_EQ(Failure(), "COM class factory not found");

  // A failed initialisation clears the moniker's state and tries once more;
  // without that state to clear, the registry's answer ends the query.
  Scripted("initialise = 0xA0040201\n");
  EXPECT_EQ(Failure(), "Failed to open key 'SOFTWARE\\Sophos\\SAVI', 2 - The system cannot find the file specified.");
  CRegistryKey state;
  // Creating the moniker's state key gives the retry something to clear, so this time the engine's
  // own code reaches the message.
  state.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Sophos\\SAVI\\Vexgard", KEY_ALL_ACCESS);
  state.Close();
  EXPECT_EQ(Failure(), "Unknown error 0xA0040201");
  Scripted("version-query = 0x80004005\n");
  EXPECT_EQ(Failure(), "Unspecified error");
  // An engine that crashes ends its helper, never the service.
  Scripted("version-query-crash = 1\n");
  // The helper process's exit status is reported as a failure message, and the test process keeps
  // running.
  EXPECT_EQ(Failure(), "The engine query ended with exit code 134");
  Scripted("initialise = 0x2004021E\n");
  // This initialise code still lets the query succeed, but it leaves an "old virus data" event in
  // events.jsonl.
  EXPECT_EQ(Failure(), "");
  EXPECT_NE(ReadFile(m_root / "events.jsonl").find("Sophos virus data is old.  Please perform an update"),
            std::string::npos);
}

// Unpacks the real engine archive into Engine/0 with the system 7za and publishes that folder.
TEST_F(EngineInventoryTest, TheRealEngineAnswersToo) {
  std::string folder = m_install + "/Engine/0";
  auto unpacked = RunTool("/usr/bin/7za", {"x", "-y", "-o" + folder, SAV32CLI_ZIP});
  ASSERT_EQ(unpacked.status, 0) << unpacked.out;
  m_key.SetString(PK::kEnginePath, Utf8ToWide(folder));
  ASSERT_EQ(Failure(), "");
  EngineInfo info = m_service.Engine();
  EXPECT_FALSE(info.engineVersion.empty());
  EXPECT_GT(info.threatsDetected, 0u);
  ASSERT_FALSE(m_service.Ides().empty());
  EXPECT_EQ(m_service.Ides()[0].state, L"Success");
  EXPECT_NO_THROW(ProveEngineLoads(Utf8ToWide(folder)));
  // Proving a folder that does not exist throws ExceptionBase instead of returning.
  EXPECT_THROW(ProveEngineLoads(Utf8ToWide(m_install + "/Engine/none")), ExceptionBase);
}

TEST_F(EngineInventoryTest, AnEngineWithoutVirusDataIsNoProof) {
  // It loads and answers, but would find nothing.
  std::string folder = Scripted("threats = 0\n");
  // ADD_FAILURE marks the test failed without leaving the try block, so a missing exception is
  // reported instead of being passed over.
  try {
    ProveEngineLoads(Utf8ToWide(folder));
    ADD_FAILURE() << "an engine without data was proven";
  } catch (const ExceptionBase& e) {
    EXPECT_EQ(e.Message(), "the engine loads no virus data");
  }
  // Scripted never writes over an existing savi.so, so only the threat count changes. A nonzero
  // count is enough for the proof to pass.
  Scripted("threats = 3\n");
  EXPECT_NO_THROW(ProveEngineLoads(Utf8ToWide(folder)));
}

}  // namespace
