// Sweeps through the engine's interface, as the scanner plug-in calls it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/text/StringConversion.h"

#include "engine/EngineTestSupport.h"
#include "engine/Scanner.h"
#include "support/RunTool.h"

using namespace VexgardTest;

namespace {

// An engine folder with the test-file signature and a set of test files.
class SweepTest : public ::testing::Test {
 protected:
  // Every file is built before any test runs. The external tools must exist at the fixed paths, or
  // MustRun stops the fixture.
  SweepTest() : folder(root) {
    folder.Write("eicar.ide", EicarDataFile());
    files = root / "files";
    std::filesystem::create_directories(files);
    WriteFile(files + "/clean.txt", "nothing to see here\n");
    WriteFile(files + "/eicar.com", EicarText());
    // Packed with compression, the test file is visible only once unpacked.
    WriteFile(files + "/payload.com", EicarText() + std::string(8192, 'A'));
    // The zip holds the compressed payload beside a harmless member. Detection therefore needs the
    // member to be unpacked.
    WriteZip(files + "/eicar.zip", {{"payload.com", ReadFile(files + "/payload.com")}, {"readme.txt", "hello"}});
    // Nesting one zip inside another checks that containers are opened recursively.
    WriteZip(files + "/nested.zip", {{"inner.zip", ReadFile(files + "/eicar.zip")}});
    // The last argument runs the tool inside files, so the archives hold bare names such as
    // payload.com.
    MustRun("/usr/bin/7za", {"a", "-bd", "-y", "eicar.7z", "payload.com"}, files);
    MustRun("/usr/bin/tar", {"czf", "eicar.tar.gz", "payload.com"}, files);
    MustRun("/usr/bin/tar", {"cf", "zipped.tar", "eicar.zip"}, files);
    // The password protects a clean file. The expected result is an encryption error, not a
    // detection.
    MustRun("/usr/bin/7za", {"a", "-bd", "-y", "-tzip", "-psecret", "encrypted.zip", "clean.txt"}, files);
    WriteZip(files + "/clean.zip", {{"big.txt", std::string(20000, 'x')}});
    std::string cleanZip = ReadFile(files + "/clean.zip");
    // Cutting the last 30 bytes removes the end of the archive, and the engine must report it as
    // corrupt.
    WriteFile(files + "/truncated.zip", cleanZip.substr(0, cleanZip.size() - 30));
    // A split archive: its first part starts with the spanning marker, its
    // last ends in a directory record that names another disk.
    std::string big;
    // The values run up to 29999 * 7919 = 237562081, about 286 KB of text. Stored uncompressed
    // (-0) and split at 64k, this gives several parts: split.z01 onward and split.zip last.
    for (int i = 0; i < 30000; ++i) big += std::to_string(i * 7919) + "\n";
    WriteFile(files + "/big.txt", big);
    MustRun("/usr/bin/zip", {"-q", "-0", "-s", "64k", "split.zip", "big.txt"}, files);
  }

  TempRoot root;
  CEngineFolder folder;
  std::string files;
};

TEST_F(SweepTest, EachKindOfFileGivesItsCodeAndNotifications) {
  CTestEngine engine(folder);
  ASSERT_EQ(engine.Initialised(), S_OK);
  struct Case {
    std::string file;
    HRESULT code;
    std::vector<std::string> notes;
  };
  const std::string eicar = "virus EICAR-AV-Test";
  // The archive cases hold payload.com, whose test text shows only after unpacking. missing.txt
  // does not exist and "." is a directory. Both are expected to fail to open.
  std::vector<Case> cases = {
      {"clean.txt", S_OK, {}},
      {"eicar.com", SAVI_S_VIRUS_FOUND, {eicar}},
      {"eicar.zip", SAVI_S_VIRUS_FOUND, {eicar}},
      {"eicar.7z", SAVI_S_VIRUS_FOUND, {eicar}},
      {"eicar.tar.gz", SAVI_S_VIRUS_FOUND, {eicar}},
      {"nested.zip", SAVI_S_VIRUS_FOUND, {eicar}},
      {"encrypted.zip", SAVI_E_ENCRYPTED, {"error 0xA0040212"}},
      {"truncated.zip", SAVI_E_CORRUPT, {"error 0xA004021A"}},
      {"split.zip", SAVI_E_ZIP_MULTIPART_OR_CORRUPT, {"error 0xA0040225"}},
      {"split.z01", SAVI_E_ZIP_MULTIPART_OR_CORRUPT, {"error 0xA0040225"}},
      {"missing.txt", SAVI_E_CANNOT_OPEN, {"error 0xA0040210"}},
      {".", SAVI_E_CANNOT_OPEN, {"error 0xA0040210"}},
  };
  for (const Case& c : cases) {
    std::string path = files + "/" + c.file;
    // One engine sweeps every case in turn, so each verdict must not depend on the file swept
    // before it.
    EXPECT_EQ(engine.Sweep(path), c.code) << c.file;
    EXPECT_EQ(engine.notify.Summary(), c.notes) << c.file;
    // Even failed opens send the file-found notification first. An empty list would make front()
    // invalid, so this check is ASSERT.
    ASSERT_FALSE(engine.notify.seen.empty()) << c.file;
    EXPECT_EQ(engine.notify.seen.front().kind, "file") << "file-found comes first: " << c.file;
  }
}

// Small files are read into memory and swept from there, larger ones from
// their descriptor: either way the whole file is swept, and what a buffer
// held for one file never shows in the next.
TEST_F(SweepTest, FilesAreSweptWholeOnBothSidesOfTheInMemoryLimit) {
  CTestEngine engine(folder);
  ASSERT_EQ(engine.Initialised(), S_OK);
  // kMaxBufferedScan is the size that separates the in-memory path from the descriptor path. The
  // cases sit just under it, at it and one byte over.
  const size_t limit = SaviEngine::kMaxBufferedScan;
  struct Case {
    std::string file;
    size_t size;
    bool infected;
  };
  // Clean files follow infected ones so that a buffer still holding the previous file would show
  // up as a false detection. Size 0 reuses a fixture file unchanged.
  std::vector<Case> cases = {
      {"under-infected.bin", limit - 4096, true}, {"small-clean.txt", 100, false},
      {"at-limit-infected.bin", limit, true},     {"over-infected.bin", limit + 1, true},
      {"small-clean-2.txt", 5000, false},         {"eicar.zip", 0, true},
      {"clean.zip", 0, false},
  };
  for (const Case& c : cases) {
    std::string path = files + "/" + c.file;
    if (c.size) {
      // The newline padding puts the test text at the very end of the file, which is exactly
      // c.size bytes long. For the at-limit case that is limit minus the text's length, plus the
      // text.
      std::string body(c.size - (c.infected ? EicarText().size() : 0), '\n');
      WriteFile(path, body + (c.infected ? EicarText() : ""));
    }
    EXPECT_EQ(engine.Sweep(path), c.infected ? SAVI_S_VIRUS_FOUND : S_OK) << c.file;
  }
}

TEST_F(SweepTest, DetectionCarriesNameDescriptionAndResultList) {
  CTestEngine engine(folder);
  // Initialised is not checked first. The sweep through the wrapper is expected to succeed on its
  // own.
  ASSERT_EQ(engine.Sweep(files + "/eicar.zip"), SAVI_S_VIRUS_FOUND);
  ASSERT_EQ(engine.notify.seen.size(), 2u);
  EXPECT_EQ(engine.notify.seen[0].description, files + "/eicar.zip") << "file-found names the file";
  // The virus description names the archive by its last path component only, while file-found
  // carries the full path.
  EXPECT_EQ(engine.notify.seen[1].description, "Virus 'EICAR-AV-Test' found in 'eicar.zip'");

  PalderSoftware::ComPtr<ISweepResultList> list;
  std::wstring path = PalderSoftware::Utf8ToWide(files + "/eicar.com");
  // SweepFile is called directly here to get a result list back, which the wrapper does not ask
  // for.
  ASSERT_EQ(engine->SweepFile(path.c_str(), IID_ISweepResultList, list.PutVoid()), SAVI_S_VIRUS_FOUND);
  ASSERT_TRUE(list);
  PalderSoftware::ComPtr<ISweepResult> item;
  ULONG fetched = 0;
  ASSERT_EQ(list->Next(1, item.Put(), &fetched), S_OK);
  wchar_t name[4] = L"";
  DWORD length = 0;
  // The detected name EICAR-AV-Test has 13 characters, so a 4-character buffer fails. length
  // reports 13, the size needed.
  EXPECT_EQ(item->GetVirusName(4, name, &length), SAVI_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 13u) << "a short buffer reports the length needed";
  // A single detection gives a single result. The second Next returns S_FALSE and sets fetched to
  // 0.
  EXPECT_EQ(list->Next(1, item.Put(), &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
}

TEST_F(SweepTest, UnreadableFileCannotBeOpened) {
  std::string path = files + "/locked.txt";
  WriteFile(path, EicarText());
  ::chmod(path.c_str(), 0);
  auto sweepLocked = [&] {
    // The engine is built inside the lambda, so in the forked case it is created after privileges
    // are dropped.
    CTestEngine engine(folder);
    return engine.Sweep(path) == SAVI_E_CANNOT_OPEN &&
           engine.notify.Summary() == std::vector<std::string>{"error 0xA0040210"};
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(sweepLocked());
    return;
  }
  // Root reads every file: sweep in a child that has become an unprivileged
  // user. The engine folder and its library are in the test's own folder.
  for (const std::string& open : {root.Path(), files, folder.Path()}) ::chmod(open.c_str(), 0755);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // gid must be dropped before uid, because once the uid is unprivileged setgid would be
    // refused.
    bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
    ::_exit(dropped && sweepLocked() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child's result arrives as exit code 0 or 1, so gtest failures inside the child are not
  // reported directly.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(SweepTest, ArchiveOptionsCloseTheirContainersOnly) {
  CTestEngine engine(folder);
  struct Case {
    const wchar_t* option;
    std::string file;
  };
  // zipped.tar holds eicar.zip. Turning off tar alone must hide it, even though zip decompression
  // stays on.
  for (const Case& c : {Case{L"ZipDecompression", "eicar.zip"}, Case{L"SevenZipDecompression", "eicar.7z"},
                        Case{L"GZipDecompression", "eicar.tar.gz"}, Case{L"TarDecompression", "zipped.tar"}}) {
    // Only one option is off at a time. It is turned back on before the next case, so the cases do
    // not affect each other.
    ASSERT_EQ(engine->SetConfigValue(c.option, SAVI_TYPE_BOOLEAN, L"0"), S_OK);
    EXPECT_EQ(engine.Sweep(files + "/" + c.file), S_OK) << "closed by " << PalderSoftware::WideToUtf8(c.option);
    EXPECT_EQ(engine.Sweep(files + "/eicar.com"), SAVI_S_VIRUS_FOUND) << "plain files are still swept";
    ASSERT_EQ(engine->SetConfigValue(c.option, SAVI_TYPE_BOOLEAN, L"1"), S_OK);
    // The clean verdict made with the container closed is not reused now.
    EXPECT_EQ(engine.Sweep(files + "/" + c.file), SAVI_S_VIRUS_FOUND);
  }
}

TEST_F(SweepTest, FullSweepReportsEveryDetection) {
  // The second data file matches the same test text under another name. Two detections are
  // possible for one file.
  folder.Write("second.ide", EicarDataFile("today", "EICAR-Second"));
  CTestEngine engine(folder);
  ASSERT_EQ(engine.Sweep(files + "/eicar.com"), SAVI_S_VIRUS_FOUND);
  // By default the sweep stops at the first detection, so only one of the two names is reported.
  EXPECT_EQ(engine.notify.Summary().size(), 1u);
  ASSERT_EQ(engine->SetConfigValue(L"FullSweep", SAVI_TYPE_BOOLEAN, L"1"), S_OK);
  ASSERT_EQ(engine.Sweep(files + "/eicar.com"), SAVI_S_VIRUS_FOUND);
  auto notes = engine.notify.Summary();
  // The order of the two detections is not fixed, so the names are sorted before comparing.
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, (std::vector<std::string>{"virus EICAR-AV-Test", "virus EICAR-Second"}));
}

TEST_F(SweepTest, MailIsDecodedInTheGatewayOrTheMailContext) {
  // The test file as a base64 attachment: invisible to a plain sweep.
  std::string mail =
      "From: a@example.org\nTo: b@example.org\nSubject: test\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"XX\"\n\n--XX\nContent-Type: text/plain\n\nhello\n"
      "--XX\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n"
      "Content-Disposition: attachment; filename=\"t.com\"\n\n" +
      Base64Lines(EicarText(), "\n") + "\n--XX--\n";
  // Inside the mail the test text exists only as base64 lines, so a sweep that does not decode
  // MIME sees nothing.
  WriteFile(files + "/message.eml", mail);
  {
    CTestEngine engine(folder);
    EXPECT_EQ(engine.Sweep(files + "/message.eml"), S_OK);
    ASSERT_EQ(engine->SetConfigValue(L"ProductGateway", SAVI_TYPE_BOOLEAN, L"1"), S_OK);
    // ProductGateway turns on mail decoding for the rest of this engine's life. The engine ends
    // with the scope.
    EXPECT_EQ(engine.Sweep(files + "/message.eml"), SAVI_S_VIRUS_FOUND);
  }
  // A fresh engine under another moniker starts without ProductGateway. Only the mail context
  // below can enable decoding.
  CTestEngine engine(folder, L"EngineTest-2");
  PalderSoftware::ComPtr<IMailScanContext> context;
  ASSERT_EQ(engine->QueryInterface(IID_IMailScanContext, context.PutVoid()), S_OK);
  // The value is checked before it is stored. A rejected value leaves decoding off.
  EXPECT_EQ(context->SetStringProperty(L"Genes/Extn/ProdVer", L"not a product"), SAVI_E_BAD_OPTION_VALUE);
  // Only known property names are accepted. An unknown name is refused with its own code, even
  // with a valid value.
  EXPECT_EQ(context->SetStringProperty(L"Genes/Other", L"OEM:Email:1.0.0"), SAVI_E_UNKNOWN_OPTION);
  ASSERT_EQ(context->SetStringProperty(L"Genes/Extn/ProdVer", L"OEM:Email:1.0.0"), S_OK);
  // After a valid product version is set, mail is decoded without ProductGateway.
  EXPECT_EQ(engine.Sweep(files + "/message.eml"), SAVI_S_VIRUS_FOUND);
}

// A sink like the plug-in's: keeps the last two texts.
class CSandboxSink final : public ISandboxNotify {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_ISandboxNotify) {
      *object = static_cast<ISandboxNotify*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // Release never deletes: the sink lives on the test's stack, and refs only records the balance.
  ULONG Release() override { return --refs; }
  HRESULT OnSandboxSubmission(void* token, const wchar_t* file, const wchar_t* report) override {
    // The token must be the one passed to RegisterNotification, handed back on every submission.
    EXPECT_EQ(token, reinterpret_cast<void*>(0x5a));
    texts.emplace_back(PalderSoftware::WideToUtf8(file), PalderSoftware::WideToUtf8(report));
    return S_OK;
  }
  std::vector<std::pair<std::string, std::string>> texts;
  // Starts at 1 for the stack owner. After the engine lets go of the sink, the count should be
  // back to 1.
  ULONG refs = 1;
};

TEST_F(SweepTest, SandboxHearsOfCleanExecutablesWhenEnabled) {
  // A clean executable taken from a test-file folder on the system, which must be installed for
  // this test.
  const std::string executable = "/usr/share/clamav-testfiles/clam.exe";
  CSandboxSink sink;
  {
    CTestEngine engine(folder);
    ASSERT_EQ(engine->RegisterNotification(IID_ISandboxNotify, &sink, reinterpret_cast<void*>(0x5a)), S_OK);
    EXPECT_EQ(engine.Sweep(executable), S_OK);
    // The sink is registered, but submissions wait for the CloudSandbox option.
    EXPECT_TRUE(sink.texts.empty()) << "not without CloudSandbox";
    ASSERT_EQ(engine->SetConfigValue(L"CloudSandbox", SAVI_TYPE_BOOLEAN, L"1"), S_OK);
    EXPECT_EQ(engine.Sweep(files + "/clean.txt"), S_OK);
    EXPECT_EQ(engine.Sweep(files + "/eicar.com"), SAVI_S_VIRUS_FOUND);
    EXPECT_TRUE(sink.texts.empty()) << "text files and detections are not submitted";
    // Only a clean executable is submitted. The report is a key=value text checked for type, hash
    // and product fields.
    EXPECT_EQ(engine.Sweep(executable), S_OK);
    ASSERT_EQ(sink.texts.size(), 1u);
    EXPECT_EQ(sink.texts[0].first, executable);
    EXPECT_NE(sink.texts[0].second.find("type=CL_TYPE_MSEXE"), std::string::npos) << sink.texts[0].second;
    EXPECT_NE(sink.texts[0].second.find("sha256="), std::string::npos);
    EXPECT_NE(sink.texts[0].second.find("product=-"), std::string::npos);
  }
  // The engine ends with the scope, and ending it must release the reference that
  // RegisterNotification added.
  EXPECT_EQ(sink.refs, 1u) << "terminating releases the sink";
}

}  // namespace
