// The update pipeline against the real 7za, a real HTTPS update server and
// the registry under a temporary machine root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/file.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/platform/FileLock.h"
#include "common/registry/ProductKey.h"
#include "common/registry/RegistryKey.h"
#include "common/files/SimpleFile.h"
#include "common/text/StringConversion.h"
#include "updater/context/UpdateJob.h"
#include "common/text/StringFormat.h"
#include "support/RecordingEventLog.h"
#include "support/FakeClock.h"
#include "support/RunTool.h"
#include "support/TempRoot.h"
#include "support/TestServers.h"
#include "updater/store/EngineExpiry.h"
#include "updater/store/EngineDeployment.h"
#include "updater/transfer/Md5File.h"
#include "updater/store/UpdateCheck.h"
#include "updater/store/UpdatePipeline.h"
#include "updater/service/Vexfetch.h"

using namespace PalderSoftware;
using namespace VexgardTest;
namespace fs = std::filesystem;
namespace PK = PalderSoftware::ProductKey;

namespace {

// MD5 of a file's contents. The tests use it both as a component checksum and as the hash expected
// in the registry.
std::string Md5Of(const std::string& path) {
  CSimpleFile file(path);
  return Md5File(file);
}

// Zips the given files (name, content) with 7za into a package.
std::string MakePackage(const std::string& package, const std::vector<std::pair<std::string, std::string>>& files) {
  // The staging folder and any old package are removed first, because 7za "a" adds to an existing
  // archive and stale files would end up in the new package.
  std::string staging = package + ".d";
  fs::remove_all(staging);
  for (const auto& [name, content] : files) WriteFile(staging + "/" + name, content);
  fs::remove(package);
  fs::create_directories(fs::path(package).parent_path());
  // "-tzip" forces the zip format and "-bd" turns off the progress indicator. Adding staging +
  // "/." puts the files at the archive's root, not under the staging folder's name.
  auto made = RunTool("/usr/bin/7za", {"a", "-tzip", "-bd", package, staging + "/."});
  // EXPECT is used and not ASSERT, because gtest's ASSERT macros only work in functions that
  // return void.
  EXPECT_EQ(made.status, 0) << made.out << made.err;
  fs::remove_all(staging);
  return package;
}

// The real update steps, but for the engine inventory, which is counted:
// these tests are about the store, and their packages hold no real engine.
class StoreSteps : public IUpdateSteps {
 public:
  // Every step goes to the pipeline from MakeUpdatePipeline except QueryEngineInfo, which only
  // counts its calls.
  StoreSteps() : m_real(MakeUpdatePipeline()) {}
  void InstallInitialEngine(const UpdateJob& s) override { m_real->InstallInitialEngine(s); }
  void QueryEngineInfo(const UpdateJob&) override { ++queries; }
  void CheckForUpdates(const UpdateJob& s) override { m_real->CheckForUpdates(s); }
  void ExpireEngines(const UpdateJob& s) override { m_real->ExpireEngines(s); }
  // Number of inventory refreshes the pipeline asked for.
  int queries = 0;

 private:
  std::unique_ptr<IUpdateSteps> m_real;
};

class PipelineTest : public ::testing::Test {
 protected:
  // m_steps is declared before m_service, so the service gets a reference to steps that already
  // exist. The prover set below replaces the engine check with one that only records the folders
  // it is given.
  PipelineTest() : m_steps(std::make_unique<StoreSteps>()), m_service({m_clock, m_wait, *m_steps}) {
    m_service.SetEngineProver([this](const std::wstring& folder) { m_proved.push_back(WideToUtf8(folder)); });
    m_install = m_root / "opt/vexgard";
    fs::create_directories(m_install);
    fs::create_symlink("/usr/bin/7za", m_install + "/7za");
    m_key.Create(HKEY_LOCAL_MACHINE, PK::kPath, KEY_ALL_ACCESS);
    m_key.SetString(PK::kInstallPath, Utf8ToWide(m_install));
    ::setenv("VEXGARD_EVENTLOG", (m_root / "events.jsonl").c_str(), 1);
    EXPECT_TRUE(m_service.Settings().LoadSettings());
    // The event log is registered and then opened, after VEXGARD_EVENTLOG points into this root.
    m_service.EventLog().Register();
    m_service.EventLog().Open();
  }
  ~PipelineTest() override { ::unsetenv("VEXGARD_EVENTLOG"); }

  // Reads a string from the product key. The third argument makes an absent value come back as "".
  std::wstring Value(const wchar_t* name) {
    std::wstring value;
    m_key.QueryString(name, value, L"");
    return value;
  }
  // Runs a step and returns the ExceptionBase message, or "" when the step succeeds.
  std::string Failure(const std::function<void()>& step) {
    try {
      step();
    } catch (const ExceptionBase& e) {
      return e.Message();
    }
    return "";
  }
  // Builds a component from a name, a version and a local package, using the package's MD5 as the
  // checksum, so that it passes the pipeline's checksum test.
  ComponentInfo Component(const std::string& name, const std::string& version, const std::string& package) {
    ComponentInfo c;
    c.Name = Utf8ToWide(name);
    c.Version = Utf8ToWide(version);
    c.LocalFile = Utf8ToWide(package);
    c.Checksum = Utf8ToWide(Md5Of(package));
    return c;
  }
  std::string Events() { return ReadFile(m_root / "events.jsonl"); }
  std::string TextLog() { return ReadFile(m_service.TextLog().CurrentFile()); }

  TempRoot m_root;
  FakeClock m_clock;
  CEventScheduleWait m_wait;
  std::unique_ptr<StoreSteps> m_steps;
  CVexfetch m_service;
  CRegistryKey m_key;
  std::string m_install;
  std::vector<std::string> m_proved;
};

TEST_F(PipelineTest, InstallsTheInitialEngineOnce) {
  // Without sav32cli.zip in the install folder, there is nothing to install.
  EXPECT_EQ(Failure([&] { InstallInitialEngine(m_service.Job()); }),
            "Missing initial engine package.  Perform an update to get latest engine.");
  std::string package = MakePackage(m_install + "/sav32cli.zip", {{"savi.so", "engine"}, {"vdl.ide", "data"}});
  EXPECT_EQ(Failure([&] { InstallInitialEngine(m_service.Job()); }), "");
  // The initial engine always goes to Engine/0. Its package hash is recorded, and no IDE hash is
  // recorded yet.
  EXPECT_EQ(ReadFile(m_install + "/Engine/0/savi.so"), "engine");
  EXPECT_EQ(Value(PK::kEnginePath), Utf8ToWide(m_install + "/Engine/0"));
  EXPECT_EQ(Value(PK::kEngineHash), Utf8ToWide(Md5Of(package)));
  EXPECT_EQ(Value(PK::kIdeHash), L"");
  EXPECT_NE(TextLog().find("No engine yet.  Installing initial engine"), std::string::npos);

  // Once an engine path is published, the initial package is no longer read.
  fs::remove(package);
  EXPECT_EQ(Failure([&] { InstallInitialEngine(m_service.Job()); }), "") << "a published engine is left alone";
}

// The steps run in sequence, and each one depends on the registry and store state that the one
// before left.
TEST_F(PipelineTest, DeploysEnginesAndIdeSets) {
  auto engine = Component("engine", "5.14", MakePackage(m_root / "p/engine.zip", {{"savi.so", "v5.14"}}));
  auto ide = Component("ide", "4.90", MakePackage(m_root / "p/ides.zip", {{"a.ide", "A"}, {"b.ide", "B"}}));
  EXPECT_EQ(Failure([&] { DeployUpdate(m_service.Job(), engine, ide); }), "");
  std::string published = m_install + "/Engine/5.14";
  EXPECT_EQ(Value(PK::kEnginePath), Utf8ToWide(published));
  EXPECT_EQ(ReadFile(published + "/a.ide"), "A");
  EXPECT_FALSE(fs::exists(published + "/~IDE")) << "the staging folder goes once emptied";
  EXPECT_EQ(Value(PK::kIdeHash), ide.Checksum);
  EXPECT_EQ(m_service.StatusText(), L"Vexgard updated.");
  EXPECT_NE(Events().find("New engine deployed '5.14'"), std::string::npos);
  // The prover is given the staging folder, not the published one. That folder no longer exists
  // after publication.
  EXPECT_EQ(m_proved, std::vector<std::string>{m_install + "/Engine/.staging/5.14"})
      << "the engine was proved before it entered the store";
  EXPECT_FALSE(fs::exists(m_install + "/Engine/.staging/5.14"));
  // Exactly one inventory refresh, made after the engine and its data are both in place.
  EXPECT_EQ(m_steps->queries, 1) << "the inventory is refreshed once the engine is published with its data";

  // Nothing new: nothing unpacked.
  EXPECT_EQ(Failure([&] { DeployUpdate(m_service.Job(), engine, ide); }), "");
  EXPECT_EQ(m_service.StatusText(), L"Vexgard up-to-date.");

  // Only the IDE set is new: it lands in the published engine.
  auto ide2 = Component("ide", "4.91", MakePackage(m_root / "p/ides2.zip", {{"a.ide", "A2"}}));
  EXPECT_EQ(Failure([&] { DeployUpdate(m_service.Job(), engine, ide2); }), "");
  EXPECT_EQ(ReadFile(published + "/a.ide"), "A2");
  EXPECT_EQ(ReadFile(published + "/b.ide"), "B");
  EXPECT_EQ(Value(PK::kIdeVersion), L"4.91");

  // The IDE-only update created no second engine folder.
  EXPECT_FALSE(fs::exists(m_install + "/Engine/5.14-0"));

  // The same version with another hash goes beside it, with a warning.
  auto again = Component("engine", "5.14", MakePackage(m_root / "p/engine2.zip", {{"savi.so", "rebuilt"}}));
  EXPECT_EQ(Failure([&] { DeployUpdate(m_service.Job(), again, ide2); }), "");
  EXPECT_EQ(Value(PK::kEnginePath), Utf8ToWide(m_install + "/Engine/5.14-0"));
  bool warned = false;
  for (const auto& m : m_service.RecentMessages())
    warned |= m.message == L"Warning: Engine update is the same version as the current engine '5.14' but different hashes.";
  EXPECT_TRUE(warned);

  // A new engine with the same data: the data goes into its folder before
  // it is proven and published.
  auto engine2 = Component("engine", "5.15", MakePackage(m_root / "p/engine3.zip", {{"savi.so", "v5.15"}}));
  m_proved.clear();
  EXPECT_EQ(Failure([&] { DeployUpdate(m_service.Job(), engine2, ide2); }), "");
  std::string next = m_install + "/Engine/5.15";
  EXPECT_EQ(Value(PK::kEnginePath), Utf8ToWide(next));
  EXPECT_EQ(ReadFile(next + "/a.ide"), "A2") << "an engine is never published without its data";
  EXPECT_EQ(m_proved, std::vector<std::string>{m_install + "/Engine/.staging/5.15"});
  EXPECT_EQ(Value(PK::kEngineVersion), L"5.15");

  // A published engine left without data (by an older service) gets it at
  // the next check, though nothing is new.
  fs::remove(next + "/a.ide");
  EXPECT_EQ(Failure([&] { DeployUpdate(m_service.Job(), engine2, ide2); }), "");
  EXPECT_EQ(ReadFile(next + "/a.ide"), "A2");
  EXPECT_EQ(m_service.StatusText(), L"Vexgard updated.");
}

// A step needs no service: parts of the test's own, and no settings lock to
// be held anywhere while it runs.
class RecordingReport : public IUpdateReport {
 public:
  // The text log is built on the given clock, so its times follow the test's clock.
  explicit RecordingReport(IClock& clock) : m_textLog(1, 0, 0, 0, clock) {}
  // Formats the printf-style arguments into one line and keeps it. The level argument is ignored.
  void Log(DWORD, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    lines.push_back(FormatStringV(format, args));
    va_end(args);
  }
  void SetStatusText(const std::wstring& text) override { status = text; }
  IEventLogging& EventLog() override { return events; }
  CTextLog& TextLog() override { return m_textLog; }
  // Live protection values are dropped; no test here reads them.
  void SetLiveProtectionValue(const std::wstring&, const std::wstring&) override {}

  std::vector<std::string> lines;
  std::wstring status;
  RecordingEventLog events;

 private:
  CTextLog m_textLog;
};

// Records each folder it is asked to prove and returns an empty inventory for any folder.
class RecordingHelper : public IEngineHelper {
 public:
  void ProveEngine(const std::wstring& folder) override { proved.push_back(WideToUtf8(folder)); }
  EngineInventory InventoryEngine(const std::wstring&) override { return {}; }
  std::vector<std::string> proved;
};

// An UpdateJob is put together from parts owned by the test, and DeployUpdate runs without a
// CVexfetch. extractorPath points at the system 7za directly, because no 7za link is made in this
// install folder.
TEST(UpdateStep, DeploysOnPartsOfItsOwnWithoutAService) {
  TempRoot root;
  FakeClock clock;
  std::string install = root / "opt/vexgard";
  fs::create_directories(install);
  CRegistryKey key;
  key.Create(HKEY_LOCAL_MACHINE, PK::kPath, KEY_ALL_ACCESS);
  RecordingReport report(clock);
  RecordingHelper helper;
  StoreSteps steps;
  CEngineStore store;
  store.SetInstallFolder(Utf8ToWide(install));
  JobSettings settings;
  settings.installPath = Utf8ToWide(install);
  settings.extractorPath = L"/usr/bin/7za";
  // The job only refers to these locals, so they must outlive every step that uses it.
  UpdateJob job{settings, report, store, helper, steps, clock};

  // The version field, 7.1, is what names the engine's folder in the store.
  ComponentInfo engine{L"engine", L"", L"e-1", L"7.1", Utf8ToWide(MakePackage(root / "p/engine.zip", {{"savi.so", "x"}}))};
  ComponentInfo ide{L"ide", L"", L"d-1", L"2.0", Utf8ToWide(MakePackage(root / "p/ides.zip", {{"v.vdl", "y"}}))};
  DeployUpdate(job, engine, ide);
  EXPECT_EQ(report.status, L"Vexgard updated.");
  EXPECT_EQ(helper.proved, std::vector<std::string>{install + "/Engine/.staging/7.1"});
  EXPECT_EQ(ReadFile(install + "/Engine/7.1/v.vdl"), "y");
  // The published engine path is read back through the store's static Published(), not through a
  // service.
  EXPECT_EQ(CEngineStore::Published().enginePath, Utf8ToWide(install + "/Engine/7.1"));
  // The job's steps are the local StoreSteps, so their counter shows the single refresh.
  EXPECT_EQ(steps.queries, 1);
}

// Sets up leftovers: a half-copied ~IDE folder inside the published engine, a half-staged 9.0, and
// an older complete engine 4.0.
TEST_F(PipelineTest, WhatNoDeploymentFinishedGoesAtStart) {
  std::string published = m_install + "/Engine/5.1";
  WriteFile(published + "/savi.so", "published");
  WriteFile(published + "/~IDE/half.ide", "half");
  WriteFile(m_install + "/Engine/.staging/9.0/savi.so", "half an engine");
  WriteFile(m_install + "/Engine/4.0/savi.so", "older");
  m_key.SetString(PK::kEnginePath, Utf8ToWide(published));

  {
    // Another instance holds the store: it may be deploying what is staged.
    CFileLock held;
    // While this lock is held, start-up cleaning must leave the staging alone, because another
    // process may still be using it.
    ASSERT_TRUE(m_service.Job().store.Lock(held, 0, m_clock));
    InstallInitialEngine(m_service.Job());
    EXPECT_TRUE(fs::exists(m_install + "/Engine/.staging/9.0/savi.so"));
  }
  // With the inner block closed, the same call removes the staging folder and the ~IDE remains.
  // The published engine and the older 4.0 are kept.
  InstallInitialEngine(m_service.Job());
  EXPECT_FALSE(fs::exists(m_install + "/Engine/.staging"));
  EXPECT_FALSE(fs::exists(published + "/~IDE"));
  EXPECT_EQ(ReadFile(published + "/savi.so"), "published");
  EXPECT_TRUE(fs::exists(m_install + "/Engine/4.0"));
}

TEST_F(PipelineTest, RefusesWhatWouldLeaveTheStore) {
  auto ide = Component("ide", "1", MakePackage(m_root / "p/ides.zip", {{"a.ide", "A"}}));
  auto good = MakePackage(m_root / "p/engine.zip", {{"savi.so", "x"}});
  // Each of these versions would climb out of the store, hold a separator or control character, be
  // empty, or collide with the staging folder's name. Each is refused before anything is written.
  for (const char* version : {"../../evil", "a/b", "", "..", ".", ".staging", "a\\b", "tab\tname"}) {
    auto engine = Component("engine", version, good);
    EXPECT_EQ(Failure([&] { DeployUpdate(m_service.Job(), engine, ide); }).rfind("Refusing engine version '", 0), 0u)
        << version;
  }
  // Neither of the paths that "../../evil" could reach was created.
  EXPECT_FALSE(fs::exists(m_root / "opt/evil"));
  EXPECT_FALSE(fs::exists(m_root / "evil"));
  EXPECT_EQ(Value(PK::kEnginePath), L"");

  // Archives whose entries climb out, start at the root or are links.
  std::string script = R"(
import io, stat, sys, tarfile, zipfile
kind = sys.argv[2]
if kind.startswith('tar'):
    with tarfile.open(sys.argv[1], 'w') as t:
        if kind == 'tar-climb':
            data = b'x'
            info = tarfile.TarInfo('../../outside.txt')
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
        else:
            info = tarfile.TarInfo('engine-link')
            info.type = tarfile.SYMTYPE
            info.linkname = '/etc'
            t.addfile(info)
    sys.exit(0)
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    if kind == 'climb': z.writestr('../../outside.txt', 'x')
    if kind == 'absolute': z.writestr('/tmp/vexgard-absolute.txt', 'x')
    if kind == 'link':
        info = zipfile.ZipInfo('engine-link')
        info.create_system = 3
        info.external_attr = (stat.S_IFLNK | 0o777) << 16
        z.writestr(info, '/etc')
)";
  // The script writes a zip or a tar whose single entry climbs with "..", starts at "/", or is a
  // symlink to /etc, chosen by its second argument.
  std::string maker = WriteFile(m_root / "make_zip.py", script);
  // Zip packages are read from their directory; other archives from 7za's
  // listing.
  for (const char* kind : {"climb", "absolute", "link", "tar-climb", "tar-link"}) {
    std::string package = m_root / (std::string("p/") + kind + ".zip");
    ASSERT_EQ(RunTool("/usr/bin/python3", {maker, package, kind}).status, 0);
    // A distinct version for each kind gives each its own folder, so the check below looks at the
    // right one.
    auto engine = Component("engine", std::string("9.") + kind, package);
    EXPECT_EQ(Failure([&] { DeployUpdate(m_service.Job(), engine, ide); }).rfind("Deploy error: package entry", 0), 0u)
        << kind;
    // No link entry was left in the engine's folder.
    EXPECT_FALSE(fs::exists(m_install + "/Engine/9." + kind + "/engine-link")) << kind;
  }
  EXPECT_EQ(Value(PK::kEnginePath), L"");
}

// A virus data package may hold only top-level .ide, .upd or .vdl files. The suffix is matched in
// any letter case, as B.UPD and c.Vdl show.
TEST_F(PipelineTest, VirusDataPackagesMayHoldDataFilesOnly) {
  auto engine = Component("engine", "5.14", MakePackage(m_root / "p/engine.zip", {{"savi.so", "v5.14"}}));
  auto ide = Component("ide", "1", MakePackage(m_root / "p/ides.zip", {{"a.ide", "A"}, {"B.UPD", "B"}, {"c.Vdl", "C"}}));
  ASSERT_EQ(Failure([&] { DeployUpdate(m_service.Job(), engine, ide); }), "");
  std::string published = m_install + "/Engine/5.14";
  EXPECT_EQ(ReadFile(published + "/B.UPD"), "B") << "the data names in any letter case";

  // Each case gives the package's files and the name the error must show: an engine library, a
  // text file, a subfolder (shown as "sub"), a name without a suffix, and a newline, which is
  // shown as \x0A so it cannot start a line of its own in the log.
  const std::pair<std::vector<std::pair<std::string, std::string>>, const char*> cases[] = {
      {{{"new.ide", "N"}, {"savi.so", "garbage"}}, "savi.so"},
      {{{"readme.txt", "hello"}}, "readme.txt"},
      {{{"sub/x.ide", "X"}}, "sub"},
      {{{"ide", "no suffix"}}, "ide"},
      {{{"evil\n.ide", "forged line"}}, "evil\\x0A.ide"},
  };
  // Numbers the bad packages so that each gets its own file.
  int n = 0;
  for (const auto& [files, shown] : cases) {
    auto bad = Component("ide", "2", MakePackage(m_root / ("p/bad" + std::to_string(n++) + ".zip"), files));
    std::string failure = Failure([&] { DeployUpdate(m_service.Job(), engine, bad); });
    EXPECT_EQ(failure.rfind(std::string("Deploy error: the virus data package holds '") + shown, 0), 0u) << shown;
    EXPECT_NE(failure.find("which is not a data file (.ide, .upd or .vdl)"), std::string::npos) << failure;
  }
  // All these refusals came before unpacking, so the published engine, its files and the recorded
  // IDE hash stay as they were.
  EXPECT_EQ(ReadFile(published + "/savi.so"), "v5.14") << "the published engine is untouched";
  EXPECT_FALSE(fs::exists(published + "/new.ide"));
  EXPECT_FALSE(fs::exists(published + "/~IDE")) << "nothing was unpacked";
  EXPECT_EQ(Value(PK::kIdeHash), ide.Checksum);
}

TEST_F(PipelineTest, APackageIsRefusedUnpackedWhenItWouldNotFit) {
  auto ide = Component("ide", "1", MakePackage(m_root / "p/ides.zip", {{"a.ide", "A"}}));
  // Two MiB of zeros pack into a few KiB: only the listing shows their size.
  auto big = Component("engine", "7.0", MakePackage(m_root / "p/big.zip", {{"savi.so", std::string(2 << 20, '\0')}}));
  m_key.SetDword(PK::kMaxUnpackedMB, 1);
  // Settings are reloaded so that MaxUnpackedMB = 1 applies, which is 1048576 bytes, less than
  // 2097152.
  ASSERT_TRUE(m_service.Settings().LoadSettings());
  EXPECT_EQ(Failure([&] { DeployUpdate(m_service.Job(), big, ide); }),
            "Deploy error: the package unpacks to 2097152 bytes, more than the limit of 1048576 bytes (registry "
            "value MaxUnpackedMB)");
  EXPECT_FALSE(fs::exists(m_install + "/Engine/7.0"));
  m_key.DeleteValue(PK::kMaxUnpackedMB, true);
  // With the value deleted and the settings reloaded, no registry limit is in force for the next
  // part.
  ASSERT_TRUE(m_service.Settings().LoadSettings());

  // A store on a small file system: the free space is the limit.
  fs::create_directories(m_install + "/Engine");
  // A 1 MiB tmpfs is mounted over the store. The test is skipped where mounting is not permitted.
  if (::mount("vexgard-test", (m_install + "/Engine").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "a small file system needs the right to mount one: " << std::strerror(errno);
  // The guard detaches the mount on every way out of the test, including failed ASSERTs, so the
  // temporary root can be removed.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{m_install + "/Engine"};
  // Now that no registry limit is set, the 1 MiB free on the small file system is the cap that
  // 2097152 bytes exceeds.
  std::string failure = Failure([&] { DeployUpdate(m_service.Job(), big, ide); });
  EXPECT_EQ(failure.rfind("Deploy error: the package unpacks to 2097152 bytes, more than the ", 0), 0u) << failure;
  EXPECT_NE(failure.find(" bytes free on the disk of the engine store"), std::string::npos) << failure;
  EXPECT_FALSE(fs::exists(m_install + "/Engine/7.0"));

  // Four hundred one-byte files list as 400 bytes but take a block each: the
  // extractor finds the disk full, and says so.
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 400; ++i) many.push_back({"f" + std::to_string(i) + ".so", "x"});
  auto small = Component("engine", "7.1", MakePackage(m_root / "p/many.zip", many));
  // The listed size, 400 bytes, passes the free-space test, so the failure comes from 7za itself.
  // The message adds that the store's disk is full.
  EXPECT_EQ(Failure([&] { DeployUpdate(m_service.Job(), small, ide); }),
            "Deploy error: 7zip exited with code=2 - the disk of the engine store is full");
  // None of the failed deployments in this test published an engine.
  EXPECT_EQ(Value(PK::kEnginePath), L"");
}

TEST_F(PipelineTest, ExtractorFailureLeavesThePublishedEngine) {
  auto ide = Component("ide", "1", MakePackage(m_root / "p/ides.zip", {{"a.ide", "A"}}));
  // Only a zip header followed by text, so 7za fails to extract it.
  std::string broken = WriteFile(m_root / "p/broken.zip", "PK\x03\x04 this is not a whole archive");
  auto engine = Component("engine", "6.0", broken);
  EXPECT_EQ(Failure([&] { DeployUpdate(m_service.Job(), engine, ide); }), "Deploy error: 7zip exited with code=2");
  EXPECT_EQ(Value(PK::kEnginePath), L"");
  EXPECT_EQ(Value(PK::kEngineHash), L"");
}

TEST_F(PipelineTest, AnExtractorThatNeverEndsIsKilledAtItsLimit) {
  // A published path is set in advance, to show that a timed-out extraction leaves it in place.
  m_key.SetString(PK::kEnginePath, L"/published/engine");
  fs::remove(m_install + "/7za");
  // The extractor is replaced by a script that sleeps for 600 seconds. The limit of 300 set below
  // is reported as milliseconds.
  WriteFile(m_install + "/7za", "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(m_install + "/7za", fs::perms::owner_all);
  ASSERT_TRUE(m_service.Settings().LoadSettings());
  m_service.SetExtractTimeLimit(300);
  auto ide = Component("ide", "1", MakePackage(m_root / "p/ides.zip", {{"a.ide", "A"}}));
  // A zip is extracted at once; any other archive is listed by the extractor first.
  std::string tar = m_root / "p/engine.tar";
  WriteFile(m_root / "p/t/savi.so", "x");
  ASSERT_EQ(RunTool("/usr/bin/tar", {"-cf", tar, "-C", m_root / "p/t", "savi.so"}).status, 0);
  struct Case {
    std::string package;
    std::string step;
  } cases[] = {{MakePackage(m_root / "p/engine.zip", {{"savi.so", "x"}}), " x -y -o"}, {tar, " l -slt "}};
  for (const Case& c : cases) {
    auto engine = Component("engine", "8.0", c.package);
    std::string failure = Failure([&] { DeployUpdate(m_service.Job(), engine, ide); });
    EXPECT_EQ(failure.rfind("Timed out waiting for <", 0), 0u) << failure;
    EXPECT_NE(failure.find(c.step), std::string::npos) << failure;
    EXPECT_NE(failure.find("> after 300 millisecs"), std::string::npos) << failure;
    EXPECT_EQ(Value(PK::kEnginePath), L"/published/engine");
  }
  // pgrep exits with 1 when no process matches, so no sleeping extractor is left running.
  EXPECT_EQ(RunTool("/usr/bin/pgrep", {"-f", "sleep 600"}).status, 1) << "no extractor outlived its limit";
}

TEST_F(PipelineTest, AHeldStoreLockStopsTheDeployment) {
  // A scanner process holds the store lock shared.
  CFileLock scanner;
  // The store lock is the install folder's "lock" file. A shared holder blocks the deployment's
  // lock.
  ASSERT_TRUE(scanner.TryLock(m_install + "/lock", FileLockMode::Shared, false));
  auto engine = Component("engine", "7.0", MakePackage(m_root / "p/engine.zip", {{"savi.so", "x"}}));
  auto ide = Component("ide", "1", MakePackage(m_root / "p/ides.zip", {{"a.ide", "A"}}));
  std::int64_t before = m_clock.NowMs();
  EXPECT_EQ(Failure([&] { DeployUpdate(m_service.Job(), engine, ide); }),
            "Sophos engine and virus database could not be locked");
  // On the fixture's clock the deployment waited at least 300000 ms before giving up.
  EXPECT_GE(m_clock.NowMs() - before, 300000) << "it waited its five minutes (on the test's clock)";
  EXPECT_FALSE(fs::exists(m_install + "/Engine/7.0"));
  scanner.Release();
  // With the shared lock released, the same deployment succeeds.
  EXPECT_EQ(Failure([&] { DeployUpdate(m_service.Job(), engine, ide); }), "");
}

TEST(EngineDirKey, OrdersVersionsAsTheStoreNeeds) {
  struct Case {
    const char* name;
    long first, second, suffix;
  };
  // Traced keys: a third number is ignored ("5.12.1" gives 5, 12), a "-3" ending gives suffix 3,
  // no suffix gives -1, and text without numbers gives 0, 0.
  for (Case c : {Case{"5.12.0", 5, 12, -1}, Case{"5.12.1", 5, 12, -1}, Case{"5.12.0-3", 5, 12, 3}, Case{"0", 0, 0, -1},
                 Case{"abc", 0, 0, -1}, Case{" -2.7", -2, 7, 2}, Case{"10.2-1", 10, 2, 1}}) {
    EngineDirKey key(c.name);
    EXPECT_EQ(key.first, c.first) << c.name;
    EXPECT_EQ(key.second, c.second) << c.name;
    EXPECT_EQ(key.suffix, c.suffix) << c.name;
  }
  // A suffixed folder sorts after the unsuffixed one of the same version.
  EXPECT_GT(EngineDirKey("5.13-0"), EngineDirKey("5.13"));
  EXPECT_GT(EngineDirKey("5.13"), EngineDirKey("5.12.9"));
  // Numbers are compared as numbers, not as text, so 10.0 sorts after 9.99.
  EXPECT_GT(EngineDirKey("10.0"), EngineDirKey("9.99"));
}

TEST_F(PipelineTest, ExpiryKeepsThePublishedAndTheTwoNewest) {
  for (const char* name : {"0", "5.12", "5.13", "5.13-0", "5.14"}) WriteFile(m_install + "/Engine/" + name + "/savi.so", "x");
  WriteFile(m_install + "/Engine/stray-file", "not a folder");
  // Five engine folders plus a stray file, with 5.14 published.
  m_key.SetString(PK::kEnginePath, Utf8ToWide(m_install + "/Engine/5.14"));
  ExpireEngines(m_service.Job());
  // The published 5.14 and the two newest others are kept. 0 and 5.12 are deleted, and the stray
  // file is not counted as an engine.
  for (const char* kept : {"5.14", "5.13", "5.13-0"}) EXPECT_TRUE(fs::exists(m_install + "/Engine/" + kept)) << kept;
  for (const char* gone : {"0", "5.12"}) EXPECT_FALSE(fs::exists(m_install + "/Engine/" + gone)) << gone;
  std::string log = TextLog();
  EXPECT_NE(log.find("Expiring old engines, keeping the last 2 engines.\n"), std::string::npos);
  // The kept engines are logged newest first.
  EXPECT_LT(log.find("Keeping 5.13-0\n"), log.find("Keeping 5.13\n"));
  EXPECT_NE(log.find("Deleted 2 engine(s).\n"), std::string::npos);
  std::string events = Events();
  // The "0" folder is logged as the initial engine, not by its version.
  EXPECT_NE(events.find("Expiring initial engine."), std::string::npos);
  EXPECT_NE(events.find("Expiring engine 5.12."), std::string::npos);

  // Only the published engine and two others left: nothing more goes.
  ExpireEngines(m_service.Job());
  EXPECT_NE(TextLog().find("Deleted 0 engine(s).\n"), std::string::npos);
}

}  // namespace

namespace {

// An update repository on a real HTTPS server.
class UpdateCheckTest : public PipelineTest {
 protected:
  // Adds an HTTPS update server that serves www with an engine 5.14 and an IDE 4.90 package. The
  // update URL is set to its /vexfetch/ and the settings are reloaded. The base fixture is built
  // first, so m_root and m_key already exist.
  UpdateCheckTest()
      : m_certificates(m_root / "ca"),
        m_enginePackage(MakePackage(m_root / "www/pkg/engine-5.14.zip", {{"savi.so", "engine 5.14"}})),
        m_idePackage(MakePackage(m_root / "www/pkg/ides-4.90.zip", {{"a.ide", "A"}})),
        m_server(m_root / "www", m_root / "server", &m_certificates) {
    m_key.SetString(PK::kUpdateUrl, Utf8ToWide(m_server.Url("/vexfetch/")));
    EXPECT_TRUE(m_service.Settings().LoadSettings());
  }
  // The server answers the update query with this file.
  void Publish(const std::string& body) { WriteFile(m_root / "www/vexfetch/index.xml", body); }
  // Builds a File element naming a package on this server, with its checksum and version.
  std::string FileElement(const std::string& name, const std::string& package, const std::string& version,
                          const std::string& checksum) {
    return "<File Name=\"" + name + "\" URL=\"" + m_server.Url("/pkg/" + package) + "\" Checksum=\"" + checksum +
           "\" Version=\"" + version + "\"/>";
  }
  // A document naming Engine 5.14 and IDE 4.90 with their correct checksums. Any extra elements go
  // before the closing tag.
  std::string Standard(const std::string& extra = "") {
    return "<?xml version=\"1.0\"?><Update>" +
           FileElement("Engine", "engine-5.14.zip", "5.14", Md5Of(m_enginePackage)) +
           FileElement("IDE", "ides-4.90.zip", "4.90", Md5Of(m_idePackage)) + extra + "</Update>";
  }
  std::wstring Status() { return m_service.StatusText(); }
  // An Ed25519 key pair of the signer; the private key's path.
  std::string MakeSigningKey(const std::string& name) {
    std::string key = m_root / ("keys/" + name + ".key");
    fs::create_directories(m_root / "keys");
    // Generates an Ed25519 private key with openssl.
    EXPECT_EQ(RunTool("/usr/bin/openssl", {"genpkey", "-algorithm", "ed25519", "-out", key}).status, 0);
    return key;
  }
  // Installs the public half of a signing key as a trusted key of this machine.
  void TrustKey(const std::string& key, const std::string& name) {
    // The service reads its trusted keys from this folder under the root.
    fs::create_directories(m_root / "etc/vexgard/update-keys");
    ASSERT_EQ(RunTool("/usr/bin/openssl",
                      {"pkey", "-in", key, "-pubout", "-out", m_root / ("etc/vexgard/update-keys/" + name)})
                  .status,
              0);
  }
  // Signs the published update information in place and returns it.
  std::string SignPublished(const std::string& key) {
    // SIGN_SCRIPT rewrites index.xml with a signature, and the signed text is returned so that
    // tests can alter or replay it.
    auto signing = RunTool(SIGN_SCRIPT, {"--key", key, m_root / "www/vexfetch/index.xml"});
    EXPECT_EQ(signing.status, 0) << signing.err;
    return ReadFile(m_root / "www/vexfetch/index.xml");
  }

  TestCertificates m_certificates;
  std::string m_enginePackage;
  std::string m_idePackage;
  UpdateServer m_server;
};

TEST_F(UpdateCheckTest, UpdatesThenFindsNothingNew) {
  Publish(Standard("<LiveProtection SXLHexIDCustomer=\"c0ffee\" SXLServerList=\"a;b\"/>"));
  CheckForUpdates(m_service.Job());
  EXPECT_EQ(Status(), L"Vexgard updated.");
  EXPECT_EQ(Value(PK::kEnginePath), Utf8ToWide(m_install + "/Engine/5.14"));
  EXPECT_EQ(ReadFile(m_install + "/Engine/5.14/a.ide"), "A");
  EXPECT_EQ(Value(PK::kSxlHexIdCustomer), L"c0ffee");
  EXPECT_EQ(Value(PK::kSxlTopLevelDomain), L"");
  auto requests = m_server.Requests();
  // Three requests: the document, the engine package and the IDE package.
  ASSERT_EQ(requests.size(), 3u);
  // The document request carries the client's version and bitness in its query string.
  EXPECT_EQ(requests[0], "GET /vexfetch/?version=1.1.5.1710&bit=64");

  // The second check downloads nothing and deploys nothing; without a
  // LiveProtection element the values stay.
  Publish(Standard());
  CheckForUpdates(m_service.Job());
  EXPECT_EQ(Status(), L"Vexgard up-to-date.");
  requests = m_server.Requests();
  // Only the document was fetched this time: 4 requests in all.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3], "GET /vexfetch/?version=1.1.5.1710&bit=64");
  EXPECT_EQ(Value(PK::kSxlHexIdCustomer), L"c0ffee");

  // An empty LiveProtection element removes them.
  Publish(Standard("<LiveProtection/>"));
  CheckForUpdates(m_service.Job());
  EXPECT_EQ(Value(PK::kSxlHexIdCustomer), L"");
  EXPECT_EQ(Value(PK::kSxlServerList), L"");
}

// Each case replaces the document and runs one check. The status must name the cause, and nothing
// may be published.
TEST_F(UpdateCheckTest, DocumentsThatFailTheCheck) {
  std::string good = FileElement("engine", "engine-5.14.zip", "5.14", Md5Of(m_enginePackage));
  struct Case {
    std::string document;
    std::string status;
  };
  const Case cases[] = {
      {"<Update><File Name=\"engine\" URL=\"" + m_server.Url("/pkg/engine-5.14.zip") + "\" Version=\"5.14\"/></Update>",
       "Error: Element File missing attribute Checksum"},
      {"<Update>" + FileElement("ide", "ides-4.90.zip", "4.90", Md5Of(m_idePackage)) + "</Update>",
       "Error: The update information names no engine package (File Name=\"engine\"): the server answered with "
       "something else"},
      {"<Update>" + good + "</Update>",
       "Error: The update information names no ide package (File Name=\"ide\"): the server answered with "
       "something else"},
      // A proxy's own page in well-formed XHTML.
      {"<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>Access denied</p></body></html>",
       "Error: The update information names no engine package (File Name=\"engine\"): the server answered with "
       "something else"},
      {"<Update Issued=\"yesterday\">" + good + FileElement("ide", "ides-4.90.zip", "4.90", Md5Of(m_idePackage)) +
           "</Update>",
       "Error: The update information's issue time 'yesterday' is not a whole number"},
      // A package larger than the update information says is cut off there.
      {"<Update>" + good.substr(0, good.size() - 2) + " Size=\"10\"/>" +
           FileElement("ide", "ides-4.90.zip", "4.90", Md5Of(m_idePackage)) + "</Update>",
       "Error: Download failed: the package 'engine' is larger than 10 bytes (its stated size, or the limit of "
       "registry value MaxUnpackedMB)"},
      {"<Update>" + good + FileElement("ide", "ides-4.90.zip", "4.90", std::string(32, '0')) + "</Update>",
       "Error: Invalid checksum - this could be caused by a corrupted download or proxies that block certain files."},
      {"<html><body>Proxy error</body>",
       "Error: The update information is not an XML document: Start-end tags mismatch at offset 29"},
      // Nesting deeper than any stack could recurse through ends as a plain error.
      {[] {
         // 60000 nested elements make a deep tree that still has no File element.
         std::string deep;
         for (int i = 0; i < 60000; ++i) deep += "<a>";
         for (int i = 0; i < 60000; ++i) deep += "</a>";
         return "<Update>" + deep + "</Update>";
       }(),
       "Error: The update information names no engine package (File Name=\"engine\"): the server answered with "
       "something else"},
      {std::string(kMaxUpdateInfoBytes + 10, ' '),
       "Error: Cannot contact update server: the update information is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    Publish(c.document);
    CheckForUpdates(m_service.Job());
    EXPECT_EQ(WideToUtf8(Status()), c.status) << c.document.substr(0, 200);
  }
  EXPECT_EQ(Value(PK::kEnginePath), L"") << "nothing was published by a failed check";
  // The first case's error was also written to the event log.
  EXPECT_NE(Events().find("Vexfetch error: Element File missing attribute Checksum"), std::string::npos);
}

TEST_F(UpdateCheckTest, UnknownComponentsAreSkipped) {
  // The name "ides" matches no known component. It is warned about and skipped, and the rest of
  // the update goes on.
  Publish(Standard("<File Name=\"ides\"/>"));
  CheckForUpdates(m_service.Job());
  EXPECT_EQ(Status(), L"Vexgard updated.");
  bool warned = false;
  for (const auto& m : m_service.RecentMessages())
    warned |= m.message == L"Warning: found unknown component 'ides' in update info.";
  EXPECT_TRUE(warned);
}

TEST_F(UpdateCheckTest, CancelOrStopEndsASlowDownloadAndTheNextCheckStartsFresh) {
  // The engine comes slowly enough that only a cancel or a stop ends its
  // download soon.
  std::string slow = "<?xml version=\"1.0\"?><Update><File Name=\"Engine\" URL=\"" +
                     m_server.Url("/slow/pkg/engine-5.14.zip") + "\" Checksum=\"" + Md5Of(m_enginePackage) +
                     "\" Version=\"5.14\"/>" + FileElement("IDE", "ides-4.90.zip", "4.90", Md5Of(m_idePackage)) +
                     "</Update>";
  // The engine package is replaced by 200000 bytes, so its slow download lasts far beyond the time
  // the test waits.
  WriteFile(m_root / "www/pkg/engine-5.14.zip", std::string(200000, 'E'));  // 150 s at the slow rate
  Publish(slow);
  // The first round cancels and the second stops the service. Stop ends the loop, because the
  // stopped service is not reused.
  for (bool stop : {false, true}) {
    size_t before = m_server.Requests().size();
    // RunUpdateCheck blocks during the download, so it runs on its own thread while this thread
    // cancels or stops it.
    std::thread check([&] { m_service.RunUpdateCheck(); });
    auto slowRequested = [&] {
      auto requests = m_server.Requests();
      for (size_t i = before; i < requests.size(); ++i)
        if (requests[i].find("/slow/") != std::string::npos) return true;
      return false;
    };
    while (!slowRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The extra 200 ms lets the download get under way before it is ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto asked = std::chrono::steady_clock::now();
    if (stop)
      m_service.Stop();
    else
      m_service.RequestCancel();
    check.join();
    // The check must return within a second of the request, well short of the download's length.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1))
        << (stop ? "stop" : "cancel") << ": the download went on";
    EXPECT_EQ(WideToUtf8(Status()), "Error: Download failed: Operation aborted by progress callback");
    EXPECT_EQ(Value(PK::kEnginePath), L"") << "nothing was published";
    if (stop) break;

    // The next check is not cancelled by the old request and completes.
    MakePackage(m_enginePackage, {{"savi.so", "engine 5.14"}});
    Publish(Standard());
    m_service.RunUpdateCheck();
    EXPECT_EQ(Value(PK::kEnginePath), Utf8ToWide(m_install + "/Engine/5.14"));
    // Clearing the published path and hash makes the next round's engine look new again.
    m_key.SetString(PK::kEnginePath, L"");
    m_key.SetString(PK::kEngineHash, L"");
    WriteFile(m_root / "www/pkg/engine-5.14.zip", std::string(200000, 'E'));
    Publish(slow);
  }
}

// Once a trusted key is installed, every case here is refused after fetching only the document:
// unsigned, signed by another key, changed after signing, or with the signature hidden in a
// comment.
TEST_F(UpdateCheckTest, WithTrustedKeysOnlySignedUpdateInformationIsRead) {
  auto sign = [&](const std::string& key) { return SignPublished(key); };
  std::string trusted = MakeSigningKey("trusted");
  std::string other = MakeSigningKey("other");
  TrustKey(trusted, "vendor.pem");

  struct Case {
    const char* what;
    std::function<void()> publish;
    const char* status;  // the start of the status text
  };
  const Case refused[] = {
      {"unsigned", [&] { Publish(Standard()); },
       "Error: The update information is not signed, and this machine accepts only signed updates"},
      {"another key",
       [&] {
         Publish(Standard());
         sign(other);
       },
       "Error: The update information is signed by key "},
      {"altered after signing",
       [&] {
         Publish(Standard());
         std::string text = sign(trusted);
         // The replaced text "Version=\"5.14\"" is 14 characters long.
         text.replace(text.find("Version=\"5.14\""), 14, "Version=\"5.15\"");
         Publish(text);
       },
       "Error: The update information's signature by key "},
      {"a signature moved into a comment",
       [&] {
         Publish(Standard());
         std::string text = sign(trusted);
         // The signature element is wrapped in an XML comment, so its text is still present but it
         // is no longer an element.
         Publish(text.substr(0, text.find("<Signature")) + "<!--" +
                 text.substr(text.find("<Signature"), text.find("</Update>") - text.find("<Signature")) +
                 "--></Update>");
       },
       "Error: The update information's signature by key "},
  };
  for (const Case& c : refused) {
    c.publish();
    size_t before = m_server.Requests().size();
    CheckForUpdates(m_service.Job());
    EXPECT_EQ(WideToUtf8(Status()).rfind(c.status, 0), 0u) << c.what << ": " << WideToUtf8(Status());
    // Only the document request was made, so nothing was downloaded.
    EXPECT_EQ(m_server.Requests().size(), before + 1) << c.what << ": nothing is downloaded";
    EXPECT_EQ(Value(PK::kEnginePath), L"") << c.what;
  }

  Publish(Standard());
  // The correctly signed document is accepted and deployed.
  sign(trusted);
  CheckForUpdates(m_service.Job());
  EXPECT_EQ(Status(), L"Vexgard updated.");
  EXPECT_EQ(Value(PK::kEnginePath), Utf8ToWide(m_install + "/Engine/5.14"));

  // A key file that is no key is not taken as "no keys".
  WriteFile(m_root / "etc/vexgard/update-keys/broken.pem", "not a key");
  // A file in the key folder that cannot be read as a key fails the check. It is not skipped.
  CheckForUpdates(m_service.Job());
  EXPECT_EQ(WideToUtf8(Status()), "Error: Cannot read the trusted update key " + m_root /
                                      "etc/vexgard/update-keys/broken.pem");
}

TEST_F(UpdateCheckTest, ABrokenKeyFolderNeverTurnsSigningOff) {
  std::string trusted = MakeSigningKey("trusted");
  const std::string folder = m_root / "etc/vexgard/update-keys";
  const std::string key = folder + "/vendor.pem";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string status;
  };
  // Every folder or key file in an unsafe state ends the check with a message, and it never
  // behaves as if no keys were installed.
  const std::string notAFolder = "Error: The update key folder " + folder +
                                 " is not a folder that only root may change, so no update can be trusted";
  const std::string notAFile = "Error: Cannot read the trusted update key " + key + ": it is not a regular file";
  const Case cases[] = {
      {"the folder a dangling link",
       [&] {
         fs::create_directories(m_root / "etc/vexgard");
         fs::create_directory_symlink(m_root / "nowhere", folder);
       },
       notAFolder},
      {"the folder a regular file", [&] { WriteFile(folder, "keys"); }, notAFolder},
      {"the folder writable by others",
       [&] {
         TrustKey(trusted, "vendor.pem");
         // Adding write access for others makes the folder unsafe, although the key inside is
         // valid.
         fs::permissions(folder, fs::perms::others_write, fs::perm_options::add);
       },
       notAFolder},
      {"a key a dangling link",
       [&] {
         fs::create_directories(folder);
         fs::create_symlink(m_root / "nowhere.pem", key);
       },
       notAFile},
      {"a key a folder", [&] { fs::create_directories(key); }, notAFile},
      {"a key a FIFO",
       [&] {
         fs::create_directories(folder);
         ASSERT_EQ(::mkfifo(key.c_str(), 0644), 0);
       },
       notAFile},
      {"a key writable by others",
       [&] {
         TrustKey(trusted, "vendor.pem");
         // Adding group write access makes the key unsafe.
         fs::permissions(key, fs::perms::group_write, fs::perm_options::add);
       },
       "Error: The trusted update key " + key + " may be changed by users other than root"},
  };
  for (const Case& c : cases) {
    // The folder is rebuilt from nothing for each case.
    fs::remove_all(folder);
    c.make();
    Publish(Standard());
    size_t before = m_server.Requests().size();
    CheckForUpdates(m_service.Job());
    EXPECT_EQ(WideToUtf8(Status()), c.status) << c.what;
    EXPECT_EQ(m_server.Requests().size(), before + 1) << c.what << ": nothing is downloaded";
    EXPECT_EQ(Value(PK::kEnginePath), L"") << c.what;
  }
  // No folder at all: the machine trusts no keys and reads what comes.
  fs::remove_all(folder);
  // With no folder at all, the unsigned document is accepted.
  CheckForUpdates(m_service.Job());
  EXPECT_EQ(Status(), L"Vexgard updated.");
}

TEST_F(UpdateCheckTest, SignedUpdateInformationOnlyMovesForward) {
  std::string signer = MakeSigningKey("vendor");
  TrustKey(signer, "vendor.pem");
  MakePackage(m_root / "www/pkg/engine-5.13.zip", {{"savi.so", "engine 5.13"}});
  // Publishes and signs a document with the given Issued time, naming the given engine version and
  // the IDE 4.90 package.
  auto document = [&](const char* issued, const std::string& engineVersion) {
    std::string package = "engine-" + engineVersion + ".zip";
    Publish("<?xml version=\"1.0\"?><Update Issued=\"" + std::string(issued) + "\">" +
            FileElement("Engine", package, engineVersion, Md5Of(m_root / ("www/pkg/" + package))) +
            FileElement("IDE", "ides-4.90.zip", "4.90", Md5Of(m_idePackage)) + "</Update>");
    return SignPublished(signer);
  };
  document("1000", "5.13");
  CheckForUpdates(m_service.Job());
  ASSERT_EQ(Status(), L"Vexgard updated.");
  std::string current = document("2000", "5.14");
  CheckForUpdates(m_service.Job());
  ASSERT_EQ(Status(), L"Vexgard updated.");
  EXPECT_EQ(Value(PK::kEnginePath), Utf8ToWide(m_install + "/Engine/5.14"));

  // The older signed document, replayed: refused before anything is fetched.
  std::string replayed = document("1000", "5.13");
  size_t before = m_server.Requests().size();
  CheckForUpdates(m_service.Job());
  EXPECT_EQ(WideToUtf8(Status()),
            "Error: The update information was issued at 1000, before the newest accepted here (2000): an older "
            "document replayed is refused");
  EXPECT_EQ(m_server.Requests().size(), before + 1);
  Publish(current);
  CheckForUpdates(m_service.Job());
  // An Issued time equal to the newest accepted one passes.
  EXPECT_EQ(Status(), L"Vexgard up-to-date.") << "the same document again is fine";

  // A newer document naming an older engine: refused unless the operator allows it.
  document("3000", "5.13");
  CheckForUpdates(m_service.Job());
  EXPECT_EQ(WideToUtf8(Status()),
            "Error: Refusing engine version '5.13': it is older than the published '5.14' (registry value "
            "AllowDowngrade = 1 allows it)");
  EXPECT_EQ(Value(PK::kEnginePath), Utf8ToWide(m_install + "/Engine/5.14"));
  m_key.SetDword(PK::kAllowDowngrade, 1);
  CheckForUpdates(m_service.Job());
  EXPECT_EQ(Status(), L"Vexgard updated.");
  // Compared as a prefix, because the folder that is published for 5.13 may carry a "-N" suffix.
  EXPECT_EQ(Value(PK::kEnginePath).rfind(Utf8ToWide(m_install + "/Engine/5.13"), 0), 0u);
}

TEST_F(UpdateCheckTest, AnUnreachableServerIsReported) {
  // A port from FreePort, where no server of this test listens, so the update server cannot be
  // reached.
  m_key.SetString(PK::kUpdateUrl, Utf8ToWide("https://127.0.0.1:" + std::to_string(FreePort()) + "/vexfetch/"));
  ASSERT_TRUE(m_service.Settings().LoadSettings());
  CheckForUpdates(m_service.Job());
  EXPECT_EQ(WideToUtf8(Status()).rfind("Error: Cannot contact update server: Request failed: ", 0), 0u)
      << WideToUtf8(Status());
}

}  // namespace
