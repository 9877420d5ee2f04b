// Binding the published engine and reloading it: monikers, the full check
// every 15 seconds (on the test's clock), the unload of every object of the
// process, and the engines that cannot be bound.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/platform/ErrorText.h"
#include "common/platform/FileLock.h"
#include "common/registry/RegistryKey.h"
#include "scanner/SophosScanner.h"
#include "scanner/ScannerTestSupport.h"

using namespace VexgardTest;
using PalderSoftware::CFileLock;
using PalderSoftware::FileLockMode;

namespace {

// Every test builds its own install, whose clock the tests advance by hand.
class ScannerBindingTest : public ::testing::Test {
 protected:
  CScannerInstall product;
};

TEST_F(ScannerBindingTest, TheMonikerFallsBackWhileAnotherHolderHasTheFirstName) {
  std::string engine = product.AddEngine("1", SCRIPTED_SAVI_LIBRARY);
  product.Publish(engine, "e1");
  CFileLock other;
  // Holding VG.lck makes the first moniker name unavailable to the scanner.
  ASSERT_TRUE(other.TryLock(product.install + "/Temp/VG.lck", FileLockMode::Exclusive, true));
  ScannerPtr scanner = NewScanner();
  ASSERT_EQ(Initialise(*scanner), 0);
  // The scanner falls back to the next name, VG-1, and locks that file.
  EXPECT_EQ(CountLines(ScriptedLog(engine), "InitialiseWithMoniker VG-1"), 1u);
  EXPECT_TRUE(std::filesystem::exists(product.install + "/Temp/VG-1.lck"));
  scanner.reset();
  // The object's lock file goes with it.
  EXPECT_FALSE(std::filesystem::exists(product.install + "/Temp/VG-1.lck"));
}

// While an object's engine is being terminated, its moniker is still locked:
// another process trying the name then is refused.
TEST_F(ScannerBindingTest, TheEngineIsTerminatedBeforeTheMonikerIsGivenUp) {
  std::string engine = product.AddEngine("1", SCRIPTED_SAVI_LIBRARY);
  product.Publish(engine, "e1");
  // When the unload message arrives, the logger tries to take the first moniker's lock itself and
  // records whether it got it.
  class CProbingLogger : public CRecordingLogger {
   public:
    explicit CProbingLogger(std::string lockFile) : m_lockFile(std::move(lockFile)) {}
    void Log(std::int32_t, const char* format, ...) override {
      // The check compares the format string, not the formatted line, so it matches only this
      // exact message, which has no arguments.
      if (std::string(format) != "Unloading SAVI library...") return;
      CFileLock other;
      takenByOther = other.TryLock(m_lockFile, FileLockMode::Exclusive, true);
    }
    std::optional<bool> takenByOther;

   private:
    std::string m_lockFile;
  } logger(product.install + "/Temp/VG.lck");
  ScannerPtr scanner = NewScanner();
  scanner->SetLogger(&logger);
  ASSERT_EQ(Initialise(*scanner), 0);
  scanner.reset();
  ASSERT_TRUE(logger.takenByOther.has_value());
  // The lock is still held while the engine unloads, and only afterwards is the lock file removed.
  EXPECT_FALSE(*logger.takenByOther);
  EXPECT_FALSE(std::filesystem::exists(product.install + "/Temp/VG.lck"));
}

TEST_F(ScannerBindingTest, ANewEngineHashReloadsEveryObjectWithTheNewEngine) {
  // The second engine's data knows a detection the first one's does not.
  std::string first = product.AddEngine("1", SAVI_LIBRARY, EngineData(false));
  // Only EngineData(true) holds the pattern that the sample contains, so the sample scans as 0
  // until the second engine is bound.
  std::string second = product.AddEngine("2", SAVI_LIBRARY, EngineData(true));
  product.Publish(first, "e1");
  std::string sample = WriteFile(product.files + "/sample.txt", "this holds second-data inside");

  CRecordingLogger log1, log2;
  ScannerPtr one = NewScanner();
  ScannerPtr two = NewScanner();
  one->SetLogger(&log1);
  two->SetLogger(&log2);
  ASSERT_EQ(Initialise(*one), 0);
  ASSERT_EQ(Initialise(*two), 0);
  EXPECT_EQ(Scan(*one, sample).code, 0);

  product.Publish(second, "e2");
  // Within the 15 seconds nothing is read again.
  product.clock.AdvanceSeconds(10);
  EXPECT_EQ(Scan(*one, sample).code, 0);
  EXPECT_FALSE(log1.Has("restarting engine"));

  // Ten plus six seconds passes the 15-second check, so this scan rereads the published engine,
  // finds the new hash and reloads.
  product.clock.AdvanceSeconds(6);
  ScanOutcome after = Scan(*one, sample);
  EXPECT_EQ(after.code, 1);
  EXPECT_EQ(after.virus, "Second-Pattern");
  EXPECT_EQ(log1.Count("1 SAVI engine hash or ide hash updated, restarting engine"), 1u);
  EXPECT_TRUE(log1.Has("1 Library needs to be unloaded."));
  // The other object was unloaded by the first one's reload and binds the
  // new engine at its next scan.
  EXPECT_EQ(log2.Count("1 Unloading SAVI library..."), 1u);
  // The second object's next scan rebinds, this time to the second engine.
  EXPECT_EQ(Scan(*two, sample).code, 1);
  EXPECT_TRUE(log2.Has("1 Current engine path: " + second));
}

TEST_F(ScannerBindingTest, OnlyTheLiveProtectionIdentityOrTheHashesReload) {
  std::string engine = product.AddEngine("1", SCRIPTED_SAVI_LIBRARY);
  product.Publish(engine, "e1");
  WriteFile(product.files + "/a.txt", "a");
  ScannerPtr scanner = NewScanner();
  ASSERT_EQ(Initialise(*scanner), 0);
  struct Change {
    const char* name;
    const char* value;
    bool reloads;
  };
  // Changing the timeout or the session count leaves the engine alone, while the server list, the
  // domain, the customer id and the data hash each create one new engine instance.
  for (const Change& change : {Change{"SXLTimeout", "500", false}, Change{"SXLMaxSessions", "3", false},
                               Change{"SXLServerList", "0405", true}, Change{"SXLTopLevelDomain", "x.example", true},
                               Change{"SXLHexIDCustomer", "00ff", true}, Change{"IDEHash", "ide-2", true}}) {
    // The CreateInstance lines are counted before each change, so only instances created because
    // of that change are compared.
    size_t before = CountLines(ScriptedLog(engine), "CreateInstance");
    product.SetString(change.name, change.value);
    product.PassFullCheck();
    // This scan after PassFullCheck is where the instance count is expected to change.
    EXPECT_EQ(Scan(*scanner, product.files + "/a.txt").code, 0);
    EXPECT_EQ(CountLines(ScriptedLog(engine), "CreateInstance") - before, change.reloads ? 1u : 0u) << change.name;
  }
}

// Initialise and a scan both say why no engine could be bound, and the log
// has it too.
TEST_F(ScannerBindingTest, EnginesThatCannotBeBoundSayWhyAndDoNotCrash) {
  struct Case {
    std::string library;  // empty: no savi.so in the folder
    std::string script;
    std::function<void(CScannerInstall&)> prepare;
    // The cause is built from the engine folder and the install path, since each case runs in a
    // fresh install.
    std::function<std::string(const std::string& folder, const std::string& install)> cause;
  };
  // Locks taken by a case stay held through its Initialise and its scan, and are released at the
  // end of that case.
  std::vector<std::unique_ptr<CFileLock>> held;
  std::vector<Case> cases = {
      {VEXSCAN_PLUGIN, "", nullptr,
       [](const std::string& f, const std::string&) {
         // The plugin itself, copied in as the engine library, loads but is expected to give no
         // engine.
         return "The engine library " + f + "/savi.so creates no engine: 0x800401f8";
       }},
      {"", "", nullptr,
       [](const std::string& f, const std::string&) {
         // With no library in the folder, the cause carries the dynamic loader's own message.
         return "The engine library " + f + "/savi.so cannot be loaded: " + f +
                "/savi.so: cannot open shared object file: No such file or directory";
       }},
      {SCRIPTED_SAVI_LIBRARY, "initialise = 0xA0040208\n", nullptr,
       [](const std::string&, const std::string&) { return std::string("The engine refused the moniker VG: 0xa0040208"); }},
      {SCRIPTED_SAVI_LIBRARY, "version-query = 0x80004005\n", nullptr,
       [](const std::string&, const std::string&) {
         // Scripted failures at initialisation, at the version query and while applying a setting
         // each appear in the cause.
         return std::string("The engine did not report its version: 0x80004005");
       }},
      {SCRIPTED_SAVI_LIBRARY, "config-fail = SXLLiveProtection 0xA0040205\n", nullptr,
       [](const std::string&, const std::string&) {
         return PalderSoftware::Win32ErrorText("Initialization of SAVI failed.", 0xA0040205);
       }},
      {SCRIPTED_SAVI_LIBRARY, "", [](CScannerInstall& p) { std::filesystem::remove(p.install + "/Temp"); },
       [](const std::string&, const std::string& i) {
         // With Temp removed, there is nowhere for moniker lock files.
         return "Initialization of SAVI failed.  Cannot create moniker. The folder " + i + "/Temp does not exist.";
       }},
      {SCRIPTED_SAVI_LIBRARY, "",
       [&held](CScannerInstall& p) {
         // VG and VG-1 to VG-639 are locked, 640 names in all, so every name the scanner tries is
         // taken.
         for (int n = 0; n <= 639; ++n) {
           held.push_back(std::make_unique<CFileLock>());
           std::string name = n == 0 ? "VG" : "VG-" + std::to_string(n);
           ASSERT_TRUE(held.back()->TryLock(p.install + "/Temp/" + name + ".lck", FileLockMode::Exclusive, true));
         }
       },
       [](const std::string&, const std::string&) {
         return std::string("Initialization of SAVI failed.  Cannot create moniker. Every moniker from VG to VG-639 is taken.");
       }},
  };
  // Root may create files in any folder.
  if (::geteuid() != 0) {
    // A read-only Temp stops a user other than root from creating lock files.
    cases.push_back({SCRIPTED_SAVI_LIBRARY, "", [](CScannerInstall& p) { ::chmod((p.install + "/Temp").c_str(), 0555); },
                     [](const std::string&, const std::string& i) {
                       return "Initialization of SAVI failed.  Cannot create moniker. Lock files cannot be created in " +
                              i + "/Temp: the process's user must be a member of group vexscan.";
                     }});
  }
  int n = 0;
  // Each case gets a fresh install, so one broken engine never carries over to the next case;
  // prepare runs after Publish, so it acts on the install that was just published.
  for (const Case& c : cases) {
    SCOPED_TRACE(++n);
    CScannerInstall fresh;
    std::string folder = fresh.install + "/Engine/bad";
    std::filesystem::create_directories(folder);
    if (!c.library.empty()) std::filesystem::copy_file(c.library, folder + "/savi.so");
    if (!c.script.empty()) WriteFile(folder + "/scripted-engine.txt", c.script);
    fresh.Publish(folder, "bad" + std::to_string(n));
    if (c.prepare) c.prepare(fresh);
    std::string cause = c.cause(folder, fresh.install);
    CRecordingLogger logger;
    ScannerPtr scanner = NewScanner();
    scanner->SetLogger(&logger);
    std::string error;
    // Initialise gives -1 with the cause after a fixed prefix, and the logger receives the same
    // cause.
    EXPECT_EQ(Initialise(*scanner, &error), -1);
    EXPECT_EQ(error, "pSavi is null: " + cause);
    EXPECT_TRUE(logger.Has("1 No engine could be bound: " + cause)) << cause;
    // A scan afterwards still has no engine and reports the same cause.
    ScanOutcome scanned = Scan(*scanner, fresh.files);
    EXPECT_EQ(scanned.code, -1);
    EXPECT_EQ(scanned.message, "SaviPtr is null: " + cause);
    ::chmod((fresh.install + "/Temp").c_str(), 0755);
    // The mode is restored and the locks are released after every case, which undoes whichever
    // prepare step ran.
    held.clear();
  }
}

TEST_F(ScannerBindingTest, InitialiseReportsTheInstallAndRefusesASecondTime) {
  std::string engine = product.AddEngine("1", SCRIPTED_SAVI_LIBRARY);
  WriteFile(engine + "/scripted-engine.txt", "version = 3.82\ndata-version = 4.77\n");
  product.Publish(engine, "e1");
  ScannerPtr scanner = NewScanner();
  Vexscan::ScannerInfo info;
  std::string error;
  // The version strings come from the scripted engine's settings.
  ASSERT_EQ(Initialise(*scanner, &error, &info), 0) << error;
  EXPECT_STREQ(info.productName.c_str(), "Vexgard");
  EXPECT_STREQ(info.vendorName.c_str(), "Sophos Plc");
  EXPECT_STREQ(info.installPath.c_str(), product.install.c_str());
  EXPECT_STREQ(info.engineVersion.c_str(), "3.82");
  EXPECT_STREQ(info.virusDataVersion.c_str(), "4.77");
  EXPECT_TRUE(info.started && info.installPathKnown && info.initialised);
  // A second Initialise on the same object is refused with -1.
  EXPECT_EQ(Initialise(*scanner, &error, &info), -1);
  EXPECT_EQ(error, "Scanner has already been initialized");
  // The record was cleared before the refusal.
  EXPECT_EQ(info.engineVersion.Get(), nullptr);

  // Without InstallPath, Initialise on a new object returns 1 rather than -1.
  product.DeleteValue("InstallPath");
  ScannerPtr other = NewScanner();
  EXPECT_EQ(Initialise(*other, &error), 1);
  EXPECT_EQ(error, "Vexgard not installed properly - cannot determine install path.");
}

TEST_F(ScannerBindingTest, StaleMonikerStateIsDeletedAndTheEngineInitialisedAgain) {
  std::string engine = product.AddEngine("1", SCRIPTED_SAVI_LIBRARY);
  // The scripted engine fails initialisation as long as the moniker's registry key exists.
  WriteFile(engine + "/scripted-engine.txt", "initialise-fails-while-key-exists = 1\n");
  product.Publish(engine, "e1");
  {
    // The key is created and closed inside this scope, before the scanner starts.
    PalderSoftware::CRegistryKey state;
    state.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Sophos\\SAVI\\VG", KEY_ALL_ACCESS);
  }
  CRecordingLogger logger;
  ScannerPtr scanner = NewScanner();
  scanner->SetLogger(&logger);
  ASSERT_EQ(Initialise(*scanner), 0);
  // The first attempt fails, the scanner deletes the stale state and tries again, so the attempt
  // line appears twice and the reset line once.
  EXPECT_EQ(logger.Count("1 InitialiseWithMoniker failed: Resetting moniker."), 1u);
  EXPECT_EQ(logger.Count("0 Attempt InitialiseWithMoniker: VG"), 2u);
}

}  // namespace

namespace {

TEST_F(ScannerBindingTest, TheEngineDetailsAreReportedAndListed) {
  std::string engine = product.AddEngine("1", SCRIPTED_SAVI_LIBRARY);
  // Each ide line gives a name, two numeric fields, a date and, optionally, which detail queries
  // fail.
  WriteFile(engine + "/scripted-engine.txt",
            "version = 3.82\nthreats = 1234\ndata-version = 4.77\nreleased = 1601-01-01\n"
            "ide = first.ide | 0 | 2 | 2025-05-06\nide = other.upd | 7 | 3 | 2024-01-02 | fail=type,date\n"
            "ide = last.vdl | 0xFFFFFFFF | 3 | 2024-01-02\n");
  product.Publish(engine, "e1");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // UTC was set just above, so the formatted dates do not depend on the machine's time zone.
  CRecordingLogger logger;
  // The object is kept as its own type so LogIdeDetails can be called, while owner handles its
  // deletion.
  auto* scanner = new PalderSoftware::CSophosScanner;
  ScannerPtr owner(scanner);
  scanner->SetLogger(&logger);
  ASSERT_EQ(Initialise(*scanner), 0);
  // A date before 1900 is shown as the time value 0.
  EXPECT_EQ(logger.Count("1 SAVI engine version: 3.82, ide: 4.77, #detectable: 1234, vdata: 01 Jan 70 00:00:00, "), 1u);

  // The log is cleared so that only the lines from LogIdeDetails are compared.
  logger.Clear();
  EXPECT_EQ(scanner->LogIdeDetails(), S_OK);
  std::vector<std::string> lines = logger.Lines();
  // other.upd has no type line because its scripted type query fails, and last.vdl is expected as
  // the unknown type.
  std::vector<std::string> expected = {"0 SAVI IDE Details #1", "0 IDE Name: first.ide", "0 IDE Type: SOPHOS_TYPE_IDE",
                                       "0 SAVI IDE Details #2", "0 IDE Name: other.upd", "0 SAVI IDE Details #3",
                                       "0 IDE Name: last.vdl", "0 IDE Type: SOPHOS_TYPE_UNKNOWN"};
  // Date lines are set aside here and checked separately below.
  std::vector<std::string> withoutDates;
  for (const auto& line : lines) {
    if (line.rfind("0 IDE Date: ", 0) != 0) withoutDates.push_back(line);
  }
  EXPECT_EQ(withoutDates, expected);
  // The failing item calls suppress only their own lines.
  EXPECT_EQ(CountLines(lines, "0 IDE Date: "), 2u);
  // Of the two date lines, only the one for first.ide is checked in full.
  EXPECT_EQ(CountLines(lines, "0 IDE Date: Tue May  6 00:00:00 2025"), 1u);
}

}  // namespace
