// What the scanner tells a new engine instance, read from what the scripted
// engine logs: the fixed options, the live-protection values with their
// defaults, the mail scan context, and which failures end the configuration.
#include <gtest/gtest.h>

#include <functional>

#include "scanner/ScannerTestSupport.h"

using namespace VexgardTest;

namespace {

// Each test gets its own install holding the scripted engine, published as "e1", and a scanner
// that is not yet initialised but already logs into the recorder.
class ScannerConfigTest : public ::testing::Test {
 protected:
  // The engine is published before any test calls Initialise, and the logger is set first, so
  // every configuration message from Initialise is recorded.
  ScannerConfigTest() {
    engine = product.AddEngine("1", SCRIPTED_SAVI_LIBRARY);
    product.Publish(engine, "e1");
    scanner->SetLogger(&logger);
  }
  // Keeps the engine-log lines that begin with SetConfigValue or SetStringProperty, in their
  // logged order; rfind with position 0 only matches at the start, so a line that merely contains
  // those words is dropped.
  std::vector<std::string> Configured() {
    std::vector<std::string> set;
    for (const auto& line : ScriptedLog(engine)) {
      if (line.rfind("SetConfigValue", 0) == 0 || line.rfind("SetStringProperty", 0) == 0) set.push_back(line);
    }
    return set;
  }

  CScannerInstall product;
  std::string engine;
  CRecordingLogger logger;
  // Declared last, so it is built after the install and the logger and destroyed before them: the
  // scanner is released while its logger and engine folder still exist.
  ScannerPtr scanner = NewScanner();
};

TEST_F(ScannerConfigTest, WithNothingInTheRegistryTheEngineGetsTheDefaults) {
  // One comment line, one IPv6 server and two IPv4 servers; the expected list holds only SXLDNSIP1
  // with the first IPv4 server, so the comment and the IPv6 entry are passed over and the second
  // IPv4 entry is not set.
  WriteFile(product.root / "etc/resolv.conf", "# local\nnameserver ::1\nnameserver 192.0.2.53\nnameserver 192.0.2.54\n");
  ASSERT_EQ(Initialise(*scanner), 0);
  std::vector<std::string> set = Configured();
  std::vector<std::string> expected = {"SetConfigValue VirusDataDir 10 " + engine};
  // Every fixed option is set with type 3 and value 1, in exactly this order, because the whole
  // sequence is compared at once.
  for (const char* option : {"FullSweep", "DynamicDecompression", "FullMacroSweep", "OLE2Handling", "VBA3Handling",
                             "VBA5Handling", "DecompressVBA5", "PEHandling", "ExcelFormulaHandling",
                             "PowerPointMacroHandling", "CmzDecompression", "ZipDecompression", "ArjDecompression",
                             "UueDecompression", "GZipDecompression", "TarDecompression", "ProductGateway"}) {
    expected.push_back(std::string("SetConfigValue ") + option + " 3 1");
  }
  // The live-protection values with their defaults, for example SXLTimeout 250, SXLTTLFile 60 and
  // SXLMaxSessions 10, come after the fixed options and before the mail context.
  for (const char* value : {"SXLServerList 10 00010203", "SXLTopLevelDomain 10 sxl.vexgard.example",
                            "SXLDNSIP1 10 192.0.2.53", "SXLHexIDMachine 10 7662856b8dbc24c216c3e22e940d36b9",
                            "SXLHexIDCustomer 10 3f7c1a9e5b2d4086c1e8a7f0d59b2c64", "SXLTimeout 2 250",
                            "SXLTTLFile 2 60", "SXLMaxSessions 2 10", "SXLLiveProtection 3 1"}) {
    expected.push_back(std::string("SetConfigValue ") + value);
  }
  expected.push_back("SetStringProperty Genes/Extn/ProdVer OEM:Email:1.0.0");
  // The scripted engine reports its own folder, so VirusDataDir is not set
  // again; the first line is whatever the engine was given before.
  if (!set.empty() && set[0].rfind("SetConfigValue VirusDataDir", 0) != 0) expected.erase(expected.begin());
  // Whole-vector equality: an extra, a missing or a reordered setting fails the test.
  EXPECT_EQ(set, expected);
  EXPECT_TRUE(logger.Has("1 LiveProtection is enabled, params:"));
  EXPECT_TRUE(logger.Has("1 \tSXLDNSIP1         = 192.0.2.53"));
  EXPECT_TRUE(logger.Has("1 LiveProtection initialization is complete."));
  // The enabled message for the mail context is expected exactly twice during one Initialise.
  EXPECT_EQ(logger.Count("1 CXMail is enabled"), 2u);
}

// A product of its own for one case of a table: the scripted engine with
// its control file, and a logging scanner object not yet initialised.
struct FreshProduct {
  // An empty script writes no control file; a non-empty one is written before Publish, so the
  // engine sees it from its first load.
  explicit FreshProduct(const std::string& script = "") {
    folder = product.AddEngine("1", SCRIPTED_SAVI_LIBRARY);
    if (!script.empty()) WriteFile(folder + "/scripted-engine.txt", script);
    product.Publish(folder, "e1");
    object->SetLogger(&log);
  }
  CScannerInstall product;
  std::string folder;
  CRecordingLogger log;
  ScannerPtr object = NewScanner();
};

// A plug-in lives in the gateway's process: what it finds out about the DNS
// server goes to the host's logger, never to the process's standard output.
TEST_F(ScannerConfigTest, TheDnsDiscoveryTellsTheLoggerAndNotStandardOutput) {
  struct Case {
    std::string resolver;  // empty: no etc/resolv.conf
    std::vector<std::string> logged;
  };
  // The second case has no resolv.conf, and its read failure, error 2, must reach the log rather
  // than standard output.
  std::vector<Case> cases = {
      {"nameserver 192.0.2.53\n",
       {"0 Reading etc/resolv.conf with family = AF_INET", "0 \tDNS Server: 192.0.2.53"}},
      {"",
       {"0 Reading etc/resolv.conf with family = AF_INET", "0 Reading etc/resolv.conf failed with error: 2",
        "0 \tError: No such file or directory"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(++n);
    // A new product for each case, so the resolv.conf written for the first case does not exist in
    // the second.
    FreshProduct fresh;
    if (!c.resolver.empty()) WriteFile(fresh.product.root / "etc/resolv.conf", c.resolver);
    ::testing::internal::CaptureStdout();
    int initialised = Initialise(*fresh.object);
    // The full check reads the settings, and so the DNS server, again.
    fresh.product.PassFullCheck();
    int scanned = Scan(*fresh.object, WriteFile(fresh.product.files + "/a.txt", "a")).code;
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(initialised, 0);
    EXPECT_EQ(scanned, 0);
    EXPECT_EQ(printed, "");
    // Exactly two of each line: one reading at Initialise and one at the full check.
    for (const auto& line : c.logged) EXPECT_EQ(fresh.log.Count(line), 2u) << line;
  }
}

TEST_F(ScannerConfigTest, RegistryValuesSwitchOffOrReplaceTheDefaults) {
  struct Case {
    // Applied to the install before Initialise, so the scanner reads these values in its first
    // configuration.
    std::function<void(CScannerInstall&)> set;
    std::vector<std::string> present;  // in the engine's log
    std::vector<std::string> absent;
    std::string logged;
  };
  // With LiveProtectionEnabled 0, no SXL value reaches the engine but ProductGateway still does;
  // with CXMailEnabled 0, neither ProductGateway nor the string property is set, while live
  // protection still is.
  std::vector<Case> cases = {
      {[](CScannerInstall& p) { p.SetDword("LiveProtectionEnabled", 0); },
       {"SetConfigValue ProductGateway 3 1"},
       {"SetConfigValue SXL"},
       "1 LiveProtection is disabled"},
      {[](CScannerInstall& p) { p.SetDword("CXMailEnabled", 0); },
       {"SetConfigValue SXLLiveProtection 3 1"},
       {"ProductGateway", "SetStringProperty"},
       "1 CXMail is disabled"},
      // A string value stored as a number is ignored; a number stored as
      // text switches nothing off.
      {[](CScannerInstall& p) {
         // The number 900 leaves SXLTimeout at 250, the text "0" leaves live protection on, an
         // empty SXLServerList is passed on empty, and the text "120" replaces SXLTTLFile's
         // default of 60.
         p.SetDword("SXLTimeout", 900);
         p.SetString("LiveProtectionEnabled", "0");
         p.SetString("SXLServerList", "");
         p.SetString("SXLTTLFile", "120");
       },
       {"SetConfigValue SXLTimeout 2 250", "SetConfigValue SXLServerList 10 ", "SetConfigValue SXLTTLFile 2 120"},
       {"SXLTimeout 2 900"},
       "1 \tSXLTTLFile        = 120"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(++n);
    FreshProduct fresh;
    c.set(fresh.product);
    ASSERT_EQ(Initialise(*fresh.object), 0);
    std::vector<std::string> lines = ScriptedLog(fresh.folder);
    // Each expected setting must occur exactly once, so a value sent twice also fails.
    for (const auto& text : c.present) EXPECT_EQ(CountLines(lines, text), 1u) << text;
    for (const auto& text : c.absent) EXPECT_EQ(CountLines(lines, text), 0u) << text;
    EXPECT_TRUE(fresh.log.Has(c.logged)) << c.logged;
  }
}

// Only the last SetConfigValue sent decides the result. With the defaults that is
// SXLLiveProtection, with live protection off it is ProductGateway, and with mail off as well it
// is TarDecompression. An earlier failure, such as SXLTimeout, FullSweep or TarDecompression with
// the defaults, is logged and Initialise still returns 0.
TEST_F(ScannerConfigTest, OnlyAFailureOfTheLastValueFailsTheConfiguration) {
  struct Case {
    std::string script;
    std::function<void(CScannerInstall&)> set;
    int initialised;
    std::string logged;
  };
  std::vector<Case> cases = {
      {"config-fail = SXLTimeout 0xA0040205\n", nullptr, 0, "1 Failed to set L\"SXLTimeout\" - hr(0xa0040205)\n"},
      {"config-fail = FullSweep 0xA0040204\n", nullptr, 0, "1 Failed to set SOPHOS_DO_FULL_SWEEP - hr(0xa0040204)\n"},
      {"config-fail = SXLLiveProtection 0xA0040205\n", nullptr, -1,
       "1 Failed to set L\"SXLLiveProtection\" - hr(0xa0040205)\n"},
      {"config-fail = ProductGateway 0xA0040205\n", [](CScannerInstall& p) { p.SetDword("LiveProtectionEnabled", 0); },
       -1, "1 Failed to set SOPHOS_PRODUCT_GATEWAY - hr(0xa0040205)\n"},
      {"config-fail = TarDecompression 0xA0040205\n",
       [](CScannerInstall& p) {
         p.SetDword("LiveProtectionEnabled", 0);
         p.SetDword("CXMailEnabled", 0);
       },
       -1, "1 Failed to set SOPHOS_TAR_DECOMPRESSION - hr(0xa0040205)\n"},
      {"config-fail = TarDecompression 0xA0040205\n", nullptr, 0, "1 Failed to set SOPHOS_TAR_DECOMPRESSION"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(++n);
    FreshProduct fresh(c.script);
    // set is null for the cases that keep the registry defaults.
    if (c.set) c.set(fresh.product);
    EXPECT_EQ(Initialise(*fresh.object), c.initialised);
    EXPECT_TRUE(fresh.log.Has(c.logged)) << c.logged;
    // A failed configuration leaves no engine behind.
    if (c.initialised != 0) {
      // A Terminate line in the engine's log shows the engine was shut down after the failed
      // configuration.
      EXPECT_GE(CountLines(ScriptedLog(fresh.folder), "Terminate"), 1u);
    }
  }
}

TEST_F(ScannerConfigTest, TheExtendedScannerRegistersItsSandboxSinkAndHandsOutTheReport) {
  // The control file makes the scripted engine return this report for files matching *.exe.
  WriteFile(engine + "/scripted-engine.txt", "sandbox = *.exe | first text | sha256=ab; verdict=pending\n");
  ScannerPtr extended = NewScanner(true);
  auto* ex = dynamic_cast<Vexscan::IScannerEx*>(extended.get());
  ASSERT_NE(ex, nullptr);
  extended->SetLogger(&logger);
  // Before Initialise, a request of kind 0 with no buffer and no length pointer is answered 0.
  EXPECT_EQ(ex->SandboxRequest(0, 0, 0, nullptr, 0, nullptr), 0);
  ASSERT_EQ(Initialise(*extended), 0);
  // Registering the sandbox sink shows up as CloudSandbox being set exactly once in the engine
  // log.
  EXPECT_EQ(CountLines(ScriptedLog(engine), "SetConfigValue CloudSandbox 3 1"), 1u);
  EXPECT_EQ(Scan(*extended, WriteFile(product.files + "/tool.exe", "MZ")).code, 0);

  std::string report = "sha256=ab; verdict=pending";
  std::uint8_t buffer[64] = {};
  std::uint32_t length = 0;
  // A 26-byte buffer, exactly the report's length, leaves no room for the terminator: the call
  // answers 2 and gives 27 as the length needed.
  EXPECT_EQ(ex->SandboxRequest(1, 0, 0, buffer, static_cast<std::uint32_t>(report.size()), &length), 2);
  EXPECT_EQ(length, report.size() + 1);
  // With 64 bytes, the same report is copied with its terminator and the call answers 0, so the
  // refused request did not consume it.
  EXPECT_EQ(ex->SandboxRequest(1, 0, 0, buffer, sizeof buffer, &length), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), report);
  // The next scan starts without the last report.
  EXPECT_EQ(Scan(*extended, WriteFile(product.files + "/note.txt", "x")).code, 0);
  // A .txt file does not match *.exe, so after the second scan no report is held and the length
  // comes back 0.
  EXPECT_EQ(ex->SandboxRequest(1, 0, 0, buffer, sizeof buffer, &length), 0);
  EXPECT_EQ(length, 0u);
}

}  // namespace
