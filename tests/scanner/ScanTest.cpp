// Scanning and cleaning through the real engine, and the engine's request to
// be initialised again (scripted engine).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "scanner/ScannerTestSupport.h"

using namespace VexgardTest;

namespace {

// Each test gets its own install and a scanner object that is not yet initialised; Install must
// run before any scan, because it writes the samples and also initialises the scanner.
class ScanTest : public ::testing::Test {
 protected:
  // The data file carries the test pattern and the given release date, and that date decides
  // whether a clean verdict comes back as 0 or 4; Publish makes this engine the one the scanner
  // binds.
  void Install(const std::string& released) {
    engine = product.AddEngine("1", SAVI_LIBRARY, {{"main.vdl", EicarDataFile(released)}});
    product.Publish(engine, "e1");
    WriteFile(product.files + "/clean.txt", "nothing to see here\n");
    WriteFile(product.files + "/eicar.com", EicarText());
    // The test text followed by 8192 filler bytes, used later as a zip member in the cleaning
    // test.
    WriteFile(product.files + "/payload.com", EicarText() + std::string(8192, 'A'));
    // The archive is built from clean.txt inside the files folder, so clean.txt must already be
    // written; the password makes its one entry encrypted.
    MustRun("/usr/bin/7za", {"a", "-bd", "-y", "-tzip", "-psecret", "encrypted.zip", "clean.txt"}, product.files);
    WriteZip(product.files + "/clean.zip", {{"big.txt", std::string(20000, 'x')}});
    std::string cleanZip = ReadFile(product.files + "/clean.zip");
    // Dropping the last 30 bytes leaves an incomplete archive, which the scan is expected to
    // report as code 3.
    WriteFile(product.files + "/truncated.zip", cleanZip.substr(0, cleanZip.size() - 30));
    // Mode 0 is set on this file next, so only root can still read it.
    WriteFile(product.files + "/unreadable.txt", "secret");
    ::chmod((product.files + "/unreadable.txt").c_str(), 0);
    // Initialisation comes last, after every sample file exists.
    ASSERT_EQ(Initialise(*scanner), 0);
  }
  static bool Root() { return ::geteuid() == 0; }

  CScannerInstall product;
  std::string engine;
  // Created together with the fixture, but initialised only at the end of Install.
  ScannerPtr scanner = NewScanner();
};

TEST_F(ScanTest, EachKindOfFileGivesItsResult) {
  Install("today");
  struct Case {
    std::string file;
    int code;
    std::string virus;
    std::string message;
  };
  // missing.txt is never written, so that case checks the open failure for a path that does not
  // exist.
  std::vector<Case> cases = {
      {"clean.txt", 0, "", ""},
      {"eicar.com", 1, "EICAR-AV-Test", "Virus 'EICAR-AV-Test' found in 'eicar.com'"},
      {"encrypted.zip", 2, "", "File is encrypted"},
      {"truncated.zip", 3, "", "File is corrupt"},
      {"missing.txt", -1, "", "File could not be opened"},
  };
  // Root can read a mode-0 file, so this case is checked only when running unprivileged.
  if (!Root()) cases.push_back({"unreadable.txt", -1, "", "File could not be opened"});
  for (const Case& c : cases) {
    ScanOutcome outcome = Scan(*scanner, product.files + "/" + c.file);
    EXPECT_EQ(outcome.code, c.code) << c.file;
    EXPECT_EQ(outcome.virus, c.virus) << c.file;
    EXPECT_EQ(outcome.message, c.message) << c.file;
  }
}

TEST_F(ScanTest, OldVirusDataTurnsCleanIntoFourButLeavesADetection) {
  // Data released 120 days ago turns a clean verdict into 4, while a detection stays 1.
  Install(DateFromToday(-120));
  EXPECT_EQ(Scan(*scanner, product.files + "/clean.txt").code, 4);
  EXPECT_EQ(Scan(*scanner, product.files + "/eicar.com").code, 1);
}

TEST_F(ScanTest, CleaningACleanFileChangesNothingAndLeavesNoCopy) {
  Install("today");
  ScanOutcome outcome = ScanAndClean(*scanner, product.files + "/clean.txt");
  // For cleaning, 1 together with this message means nothing was found; no temporary copy is left
  // behind and the file keeps its bytes.
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.message, "No virus found.");
  EXPECT_FALSE(std::filesystem::exists(product.files + "/clean_1.txt"));
  EXPECT_EQ(ReadFile(product.files + "/clean.txt"), "nothing to see here\n");
}

// Cleaning works on a temporary copy named mixed_1.zip, and the message names that copy;
// afterwards only the clean member is left, the original path keeps mode 0640 and its owner, and
// the copy is gone.
TEST_F(ScanTest, AnInfectedZipIsReplacedByTheCleanedOneKeepingItsMode) {
  Install("today");
  std::string zip = product.files + "/mixed.zip";
  WriteZip(zip, {{"payload.com", ReadFile(product.files + "/payload.com")}, {"readme.txt", "hello"}});
  ::chmod(zip.c_str(), 0640);
  struct stat before {};
  ASSERT_EQ(::stat(zip.c_str(), &before), 0);
  ScanOutcome outcome = ScanAndClean(*scanner, zip);
  EXPECT_EQ(outcome.code, 0) << outcome.message;
  EXPECT_EQ(outcome.message, "Virus 'EICAR-AV-Test' found in 'mixed_1.zip'");
  EXPECT_EQ(ZipMembers(zip), std::vector<std::string>{"readme.txt"});
  struct stat after {};
  ASSERT_EQ(::stat(zip.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_FALSE(std::filesystem::exists(product.files + "/mixed_1.zip"));
  // Scanning the cleaned archive again finds nothing.
  EXPECT_EQ(Scan(*scanner, zip).code, 0);
}

TEST_F(ScanTest, WhatCannotBeCleanedOrCopiedIsReported) {
  Install("today");
  ScanOutcome plain = ScanAndClean(*scanner, product.files + "/eicar.com");
  EXPECT_EQ(plain.code, 1);
  // A plain infected file that cannot be cleaned gives 1, with the engine's code in the message,
  // and keeps its content.
  EXPECT_EQ(plain.message, "File could not be cleaned - 0xa0040209.");
  EXPECT_EQ(ReadFile(product.files + "/eicar.com"), EicarText());

  // A path that does not exist already fails at the copy step.
  EXPECT_EQ(ScanAndClean(*scanner, product.files + "/missing.txt").message,
            "Failed to make a temporary copy of the file.");
}

// Root writes into read-only folders; the unprivileged gateway test covers
// this case as a real user.
TEST_F(ScanTest, AFileInAReadOnlyFolderIsNotCopied) {
  if (Root()) GTEST_SKIP() << "root writes into read-only folders";
  Install("today");
  std::string locked = product.files + "/locked";
  WriteFile(locked + "/eicar.com", EicarText());
  ::chmod(locked.c_str(), 0555);
  ScanOutcome readOnly = ScanAndClean(*scanner, locked + "/eicar.com");
  ::chmod(locked.c_str(), 0755);
  // The folder's mode was restored just above, right after the call and before the checks, so the
  // files under it can still be removed afterwards.
  EXPECT_EQ(readOnly.code, -1);
  EXPECT_EQ(readOnly.message, "Failed to make a temporary copy of the file.");
}

// The scripted engine asks for reinitialisation once, then reports the virus event for any path
// matching *bad*.
TEST(ScanReinitialiseTest, ARequestToReinitialiseIsRepeatedOnAFreshInstance) {
  CScannerInstall product;
  std::string engine = product.AddEngine("1", SCRIPTED_SAVI_LIBRARY);
  WriteFile(engine + "/scripted-engine.txt",
            "reinitialise-once = 1\nsweep = *bad* | 0x20040203 | virus:Bad-Name:Bad description\n");
  product.Publish(engine, "e1");
  CRecordingLogger logger;
  ScannerPtr scanner = NewScanner();
  scanner->SetLogger(&logger);
  ASSERT_EQ(Initialise(*scanner), 0);
  ScanOutcome outcome = Scan(*scanner, WriteFile(product.files + "/bad.bin", "x"));
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.virus, "Bad-Name");
  EXPECT_EQ(outcome.message, "Bad description");
  // The scanner logs the request once, creates a second engine instance and repeats the sweep, so
  // the engine's own log shows each of these twice.
  EXPECT_EQ(logger.Count("1 Sophos signaled the scanner instance to re-initialise. Re-initialising SAVI."), 1u);
  std::vector<std::string> lines = ScriptedLog(engine);
  EXPECT_EQ(CountLines(lines, "CreateInstance"), 2u);
  EXPECT_EQ(CountLines(lines, "SweepFile"), 2u);
}

}  // namespace

namespace {

// Codes the real engine gives only for rare files, from the scripted engine.
// Old virus data (0x2004021E at initialisation) would turn a wrong 0 into 4.
TEST(ScanFailureTest, AFailedSweepIsNeverCleanAndSaysWhatTheEngineSaid) {
  CScannerInstall product;
  std::string engine = product.AddEngine("1", SCRIPTED_SAVI_LIBRARY);
  // Each sweep rule gives a path pattern, the code the sweep returns and an optional event
  // reported before that code.
  WriteFile(engine + "/scripted-engine.txt",
            "initialise = 0x2004021E\n"
            "sweep = *silent* | 0x80004005\n"
            "sweep = *quiet-limit* | 0xA004020C\n"
            "sweep = *noted-limit* | 0xA004020C | error:0xA004020C\n"
            "sweep = *virus-then-limit* | 0xA004020C | virus:Early-Name:Early description\n"
            "sweep = *locked* | 0xA0040212 | error:0xA0040212\n");
  product.Publish(engine, "e1");
  ScannerPtr scanner = NewScanner();
  ASSERT_EQ(Initialise(*scanner), 0);
  struct Case {
    std::string file;
    int code;
    std::string virus;
    std::string message;
  };
  // An unknown code gives -1 with the code in hex; the limit code gives -1 whether or not an error
  // event came with it; a virus event before the limit code still gives 1 with its name; plain.txt
  // matches no rule, so it is clean, and the initialisation code turns that into 4.
  for (const Case& c : {Case{"silent.bin", -1, "", "Unknown error: 0x80004005"},
                        Case{"quiet-limit.bin", -1, "", "File exceeds the scan limits"},
                        Case{"noted-limit.bin", -1, "", "File exceeds the scan limits"},
                        Case{"virus-then-limit.bin", 1, "Early-Name", "Early description"},
                        Case{"locked.zip", 2, "", "File is encrypted"}, Case{"plain.txt", 4, "", ""}}) {
    ScanOutcome outcome = Scan(*scanner, WriteFile(product.files + "/" + c.file, "x"));
    EXPECT_EQ(outcome.code, c.code) << c.file;
    EXPECT_EQ(outcome.virus, c.virus) << c.file;
    EXPECT_EQ(outcome.message, c.message) << c.file;
  }
}

}  // namespace
