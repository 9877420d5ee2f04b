// Virus-data files: what the version query reports about them, the age of the
// data, data replaced under a running engine, and the engine packages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/text/StringConversion.h"
#include "engine/EngineTestSupport.h"
#include "support/RunTool.h"

using namespace VexgardTest;
using PalderSoftware::ComPtr;

namespace {

struct VersionReport {
  HRESULT hr = E_FAIL;
  // Fields are preset so that a failed query leaves recognisable values behind.
  DWORD version = 0, threats = 0, build = 0;
  std::string dataVersion;
  SYSTEMTIME released{};
  // "name type state YYYY-MM-DD" per data file.
  std::vector<std::string> files;
};

std::string Day(const SYSTEMTIME& date) {
  char text[32];
  // SYSTEMTIME fields are unsigned, so %u prints them. A zeroed date prints as 0000-00-00.
  std::snprintf(text, sizeof text, "%04u-%02u-%02u", date.wYear, date.wMonth, date.wDay);
  return text;
}

VersionReport QueryVersion(ISaviEngine* engine) {
  VersionReport report;
  wchar_t text[100] = L"";
  ComPtr<IDataFileList> list;
  report.hr = engine->GetVirusEngineVersion(&report.version, text, 100, &report.released, &report.threats,
                                            &report.build, IID_IDataFileList, list.PutVoid());
  // On failure the list is not used and the report is returned with hr set.
  if (FAILED(report.hr)) return report;
  report.dataVersion = PalderSoftware::WideToUtf8(text);
  ComPtr<IDataFileInfo> item;
  while (list->Next(1, item.Put(), nullptr) == S_OK) {
    wchar_t name[1024] = L"";
    // 99 marks a getter that wrote nothing. An invalid file reports type 4294967295, which is
    // DWORD -1.
    DWORD type = 99, state = 99;
    SYSTEMTIME date{};
    // Return codes are ignored: every entry yields a line, even if a getter fails.
    item->GetName(1024, name, nullptr);
    item->GetType(&type);
    item->GetState(&state);
    item->GetDate(&date);
    report.files.push_back(PalderSoftware::WideToUtf8(name) + " " + std::to_string(type) + " " +
                           std::to_string(state) + " " + Day(date));
  }
  return report;
}

std::string DataFile(const std::string& type, const std::string& released, const std::string& version,
                     const std::string& body) {
  // Header lines, then an empty line, then the signature body. Data files are built in this layout
  // throughout this file.
  return "VEXGARD-IDE 1\nType: " + type + "\nReleased: " + released + "\nVersion: " + version + "\n\n" + body;
}

TEST(VirusData, VersionQueryListsEveryFileAndLoadsTheValidOnes) {
  TempRoot root;
  CEngineFolder folder(root);
  std::string old = DateFromToday(-200), recent = DateFromToday(-10), newest = DateFromToday(-1);
  // a to g sort by name, which matches the order the report lists them in. readme.txt is not a
  // data-file name and is not listed.
  folder.Write("a-main.vdl", DataFile("MAIN", recent, "4.1", "[hdb]\n44d88612fea8a8f36de82e1278abb02f:68:Hash-A\n"));
  folder.Write("b-update.upd", DataFile("UPD", newest, "4.2", "[ndb]\nPattern-B:0:*:0102030405060708\n"));
  folder.Write("c-old.ide", DataFile("IDE", old, "3.0", "[ndb]\nPattern-C:0:*:1112131415161718\n"));
  folder.Write("d-garbage.ide", "this is not virus data\n");
  // e has a valid header but a signature that does not parse. It keeps its type and date yet is
  // rejected with state 3.
  folder.Write("e-badsig.ide", DataFile("IDE", newest, "9.9", "[ndb]\nBroken:0:*:zz-not-hex\n"));
  folder.Write("f-badtype.ide", DataFile("XYZ", newest, "9.9", "[ndb]\nPattern-F:0:*:2122232425262728\n"));
  // There is no 30 February. A header date that is not a real day rejects the file like an unknown
  // type.
  folder.Write("g-baddate.ide", DataFile("IDE", "2026-02-30", "9.9", "[ndb]\nPattern-G:0:*:3132333435363738\n"));
  folder.Write("readme.txt", "not a data file\n");

  CTestEngine engine(folder);
  ASSERT_EQ(engine.Initialised(), S_OK) << "the newest valid data is recent";
  VersionReport report = QueryVersion(engine.Get());
  ASSERT_EQ(report.hr, S_OK);
  EXPECT_EQ(report.version, 0x00030052u) << "the library's own stamp, 3.82";
  // The valid files are a, b and c, with one signature each. c is old, state 2, but it still loads
  // and counts.
  EXPECT_EQ(report.threats, 3u) << "one signature from each valid file";
  // Files e to g carry version 9.9 and a newer date, but rejected files are not used for the data
  // version or release date.
  EXPECT_EQ(report.dataVersion, "4.2") << "the newest valid file's version";
  EXPECT_EQ(Day(report.released), newest);
  std::string none = "1601-01-01";
  EXPECT_EQ(report.files, (std::vector<std::string>{
                              "a-main.vdl 3 0 " + recent, "b-update.upd 1 0 " + newest, "c-old.ide 0 2 " + old,
                              "d-garbage.ide 4294967295 3 " + none, "e-badsig.ide 0 3 " + newest,
                              "f-badtype.ide 4294967295 3 " + none, "g-baddate.ide 4294967295 3 " + none}));

  // The valid files' signatures work; the skipped ones' do not exist.
  WriteFile(root / "files/b.bin", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  WriteFile(root / "files/f.bin", std::string("\x21\x22\x23\x24\x25\x26\x27\x28", 8));
  EXPECT_EQ(engine.Sweep(root / "files/b.bin"), SAVI_S_VIRUS_FOUND);
  EXPECT_EQ(engine.Sweep(root / "files/f.bin"), S_OK);
  WriteFile(root / "files/eicar.com", EicarText());
  EXPECT_EQ(engine.Sweep(root / "files/eicar.com"), SAVI_S_VIRUS_FOUND);
  // With no test-file data file here, the test text is matched only by a-main.vdl's hdb entry.
  EXPECT_EQ(engine.notify.Summary(), std::vector<std::string>{"virus Hash-A"});
}

TEST(VirusData, InitialisationSaysWhenTheNewestDataIsOld) {
  struct Case {
    std::vector<int> ages;  // days, one data file each
    HRESULT expected;
  };
  // Only the newest file counts, and the cut lies between 89 and 91 days. An empty folder is not
  // old: -200 with -89 passes, while -120 with -95 is old.
  for (const Case& c : {Case{{}, S_OK}, Case{{-91}, SAVI_S_DATA_OLD}, Case{{-200, -89}, S_OK},
                        Case{{-120, -95}, SAVI_S_DATA_OLD}}) {
    TempRoot root;
    CEngineFolder folder(root);
    for (size_t i = 0; i < c.ages.size(); ++i)
      folder.Write("d" + std::to_string(i) + ".ide", EicarDataFile(DateFromToday(c.ages[i])));
    CTestEngine engine(folder);
    EXPECT_EQ(engine.Initialised(), c.expected) << c.ages.size() << " files";
  }
}

TEST(VirusData, ReplacedDataAsksForReinitialisationThenLoads) {
  TempRoot root;
  CEngineFolder folder(root);
  folder.Write("one.ide", EicarDataFile());
  std::string sample = WriteFile(root / "files/new.bin", "NEW-THREAT-SAMPLE");
  CTestEngine engine(folder);
  // The sample is clean before the new data arrives. The later detection can only come from
  // two.ide.
  ASSERT_EQ(engine.Sweep(sample), S_OK);

  // As the updater does: written beside, then moved in.
  WriteFile(root / "staging/two.ide", "VEXGARD-IDE 1\nType: UPD\nReleased: " + DateFromToday(0) +
                                          "\nVersion: 2\n\n[ndb]\nNew-Threat:0:*:4e45572d544852454154\n");
  // Renaming into the folder adds the whole file at once, so the engine never sees it half
  // written.
  std::filesystem::rename(root / "staging/two.ide", folder / "two.ide");
  // The engine notices the changed folder and refuses to sweep with stale data, sending no
  // notifications.
  EXPECT_EQ(engine.Sweep(sample), SAVI_E_REINITIALISE);
  EXPECT_TRUE(engine.notify.seen.empty()) << "no notification for a sweep that did not happen";
  EXPECT_EQ(engine.Disinfect(sample), SAVI_E_REINITIALISE);

  // Terminate drops the notify registration, so it is registered again after the new initialise.
  ASSERT_EQ(engine->Terminate(), S_OK);
  ASSERT_EQ(PalderSoftware::InitialiseEngine(*engine.Get(), L"EngineTest", PalderSoftware::Utf8ToWide(folder.Path())),
            S_OK);
  ASSERT_EQ(engine->RegisterNotification(IID_ISweepNotify, &engine.notify, nullptr), S_OK);
  EXPECT_EQ(engine.Sweep(sample), SAVI_S_VIRUS_FOUND);
  EXPECT_EQ(engine.notify.Summary(), std::vector<std::string>{"virus New-Threat"});

  // A file rewritten where it lies leaves the folder as it was; the files
  // themselves are compared at least once a second.
  WriteFile(folder / "two.ide", ReadFile(folder / "two.ide") + "# rewritten\n");
  // Rewriting in place changes only the file's contents, not the folder. Waiting 1.1 s gives the
  // once-a-second comparison a chance to run.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(engine.Sweep(sample), SAVI_E_REINITIALISE);
}

// Data files are read a block (1 MiB) at a time: a line split between two
// reads, line ends of either kind, sections in any order and a last line
// without its end all load as if the file were read whole.
TEST(VirusData, LargeFilesLoadEveryLineWhereverTheReadsFallInThem) {
  TempRoot root;
  CEngineFolder folder(root);
  std::string text = DataFile("IDE", DateFromToday(0), "big", "[hdb]\r\n");
  size_t fillers = 0;
  // Each filler is an hdb line under about 60 bytes. Line ends alternate between \n and \r\n.
  // Filling stops once text is within 80 bytes of upTo.
  auto fill = [&](size_t upTo) {
    char line[96];
    while (text.size() + 80 < upTo) {
      std::snprintf(line, sizeof line, "%032zx:%zu:Filler-%zu%s", fillers * 7919 + 1, 1000 + fillers % 50, fillers,
                    fillers % 2 ? "\r\n" : "\n");
      text += line;
      ++fillers;
    }
  };
  constexpr size_t kBlock = 1 << 20;
  for (size_t boundary : {kBlock, 2 * kBlock}) {
    fill(boundary - 20);
    // After filling, text is at most boundary - 48 bytes, so the dash count is positive. The added
    // bytes bring the length to exactly boundary - 20.
    text += "#" + std::string(boundary - 20 - text.size() - 2, '-') + "\n";  // the next line starts 20 bytes short
    // Only the first boundary gets this line. Starting 20 bytes before 1 MiB, it is split across
    // two reads.
    if (boundary == kBlock) text += "44d88612fea8a8f36de82e1278abb02f:68:Straddling-Hash\r\n";
  }
  // An ndb section after hdb, then hdb reopened for more fillers, shows that sections may come in
  // any order and repeat.
  text += "[ndb]\nLate-Pattern:0:*:" + std::string("766578676172642d6c617465") + "\n[hdb]\n";
  fill(text.size() + 200);
  // Padded-Pattern has spaces on both sides, which must be trimmed. Last-Line has no line end, so
  // it is only complete at end of file.
  text += "[ndb]\n  Padded-Pattern:0:*:6c6173742d6c696e65  \nLast-Line:0:*:7665786761726420656e64";
  folder.Write("big.ide", text);

  CTestEngine engine(folder);
  ASSERT_EQ(engine.Initialised(), S_OK);
  VersionReport report = QueryVersion(engine.Get());
  EXPECT_EQ(report.files, std::vector<std::string>{"big.ide 0 0 " + DateFromToday(0)});
  // Every filler plus the four named signatures: Straddling-Hash, Late-Pattern, Padded-Pattern and
  // Last-Line.
  EXPECT_EQ(report.threats, fillers + 4);
  const std::vector<std::pair<std::string, std::string>> samples = {
      {EicarText(), "Straddling-Hash"}, {"a vexgard-late b", "Late-Pattern"},
      {"the last-line", "Padded-Pattern"}, {"vexgard end", "Last-Line"}};
  for (const auto& [content, name] : samples) {
    std::string path = WriteFile(root / ("files/" + name), content);
    EXPECT_EQ(engine.Sweep(path), SAVI_S_VIRUS_FOUND) << name;
    // Each sample must be reported under its own name alone, which shows each of these lines
    // loaded intact.
    EXPECT_EQ(engine.notify.Summary(), std::vector<std::string>{"virus " + name});
  }
}

// Unpacks a package into a fresh folder below the root.
std::string Unpack(const TempRoot& root, const std::string& package, const std::string& name) {
  std::string target = root / name;
  // -o takes the target folder joined to it, with no space.
  MustRun("/usr/bin/7za", {"x", "-y", "-bd", "-o" + target, package});
  return target;
}

TEST(EnginePackages, ScriptBuildsVersionedEnginesAndDataPackages) {
  TempRoot root;
  std::string data = root / "data.ide";
  MustRun(SAVI_PACKAGE_SCRIPT, {"data", "--output", data, "--type", "VDL", "--released", "2026-03-04",
                                "--data-version", "7.7", "--eicar", "Packaged-Eicar"});
  std::string engine = root / "engine-5.12.zip";
  MustRun(SAVI_PACKAGE_SCRIPT, {"engine", "--library", SAVI_LIBRARY, "--version", "5.12.7", "--data", data,
                                "--released", "today", "--output", engine});
  std::string ides = root / "ides.zip";
  MustRun(SAVI_PACKAGE_SCRIPT, {"ide", "--data", data, "--output", ides});

  std::string folder = Unpack(root, engine, "Engine/5.12");
  {
    CTestEngine session(folder);
    ASSERT_EQ(session.Initialised(), S_OK) << "released today";
    VersionReport report = QueryVersion(session.Get());
    ASSERT_EQ(report.hr, S_OK);
    // 5.12.7 gives 5 and 12 packed as 0x0005000C, with the third part, 7, as the build.
    EXPECT_EQ(report.version, 0x0005000Cu);
    EXPECT_EQ(report.build, 7u);
    EXPECT_EQ(report.files, std::vector<std::string>{"data.ide 2 0 " + DateFromToday(0)});
    EXPECT_EQ(report.dataVersion, "7.7");
    WriteFile(root / "files/eicar.com", EicarText());
    EXPECT_EQ(session.Sweep(root / "files/eicar.com"), SAVI_S_VIRUS_FOUND);
    EXPECT_EQ(session.notify.Summary(), std::vector<std::string>{"virus Packaged-Eicar"});
  }
  // The data package holds the data file alone, with its date as written.
  std::string unpacked = Unpack(root, ides, "ides");
  // The data package must hold the data file byte for byte and no engine library.
  EXPECT_EQ(ReadFile(unpacked + "/data.ide"), ReadFile(data));
  EXPECT_FALSE(std::filesystem::exists(unpacked + "/savi.so"));
  // The same input gives the same package.
  std::string again = root / "ides-again.zip";
  MustRun(SAVI_PACKAGE_SCRIPT, {"ide", "--data", data, "--output", again});
  // Building the package again from the same data must give identical bytes.
  EXPECT_EQ(ReadFile(again), ReadFile(ides));
}

TEST(EnginePackages, InitialPackageHoldsTheEngineAndBaselineData) {
  TempRoot root;
  std::string folder = Unpack(root, SAV32CLI_ZIP, "Engine/0");
  CTestEngine session(folder, L"Vexgard");
  ASSERT_EQ(session.Initialised(), S_OK);
  VersionReport report = QueryVersion(session.Get());
  ASSERT_EQ(report.hr, S_OK);
  EXPECT_EQ(report.version, 0x00030052u);
  ASSERT_EQ(report.files.size(), 1u);
  // The first 19 characters cover the name, a space, the type 3 and a space. Only the date and
  // state are left unchecked.
  EXPECT_EQ(report.files[0].substr(0, 19), "vexgard-main.vdl 3 ");
  WriteFile(root / "files/eicar.com", EicarText());
  EXPECT_EQ(session.Sweep(root / "files/eicar.com"), SAVI_S_VIRUS_FOUND);
}

}  // namespace
