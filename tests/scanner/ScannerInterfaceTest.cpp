// The plug-in as a gateway sees it: Vexscan.so loaded with dlopen, its
// exports, the factories, the interfaces and the busy refusal.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>

#include "common/platform/Com.h"
#include "common/base/PalderException.h"
#include "common/platform/FileLock.h"
#include "scanner/SophosScanner.h"
#include "scanner/ScannerTestSupport.h"
#include "support/ChildProcess.h"
#include "support/RunTool.h"

using namespace VexgardTest;

namespace {

// Loads the plug-in afresh for each test and looks up both factories; SetUp fails if the library
// or either symbol is missing.
class ScannerInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here rather than
    // at a later call.
    m_library = dlopen(VEXSCAN_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_library, nullptr) << dlerror();
    create = reinterpret_cast<CreateScannerInterfaceFn>(dlsym(m_library, "CreateScannerInterface"));
    createEx = reinterpret_cast<CreateScannerInterfaceFn>(dlsym(m_library, "CreateScannerExInterface"));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(createEx, nullptr);
  }
  void TearDown() override {
    // Runs after the test body, so any ScannerPtr made by the test has already been released
    // before the library is unloaded.
    if (m_library) dlclose(m_library);
  }

  ScannerPtr Make(bool extended) {
    // Each factory is called with the one version it accepts: 0x10000 for the basic object and
    // 0x20000 for the extended one.
    return ScannerPtr(extended ? createEx(0x20000) : create(0x10000));
  }

  CreateScannerInterfaceFn create = nullptr;
  CreateScannerInterfaceFn createEx = nullptr;

 private:
  void* m_library = nullptr;
};

TEST_F(ScannerInterfaceTest, ThePluginExportsTheTwoFactoriesAndTheInterfacesTypeInformation) {
  // nm -D --defined-only lists only the dynamic symbols the library defines, one per line, as
  // address, type letter and name.
  FILE* pipe = popen("nm -D --defined-only " VEXSCAN_PLUGIN, "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> symbols;
  char line[512];
  while (fgets(line, sizeof line, pipe)) {
    std::string text = line;
    auto last = text.find_last_of(' ');
    // The name is the last space-separated field, with the trailing newline stripped.
    std::string name = text.substr(last + 1);
    name.erase(name.find_last_not_of("\n") + 1);
    // After a 16-digit address and a space, the type letter sits at column 17; shorter lines get a
    // blank type and are kept.
    char type = text.size() > 17 ? text[17] : ' ';
    // Only code and data count; the linker's own markers are absolute symbols.
    if (type != 'A') symbols.push_back(name);
  }
  // A non-zero exit from nm could leave the list incomplete, so it fails the test.
  ASSERT_EQ(pclose(pipe), 0);
  std::sort(symbols.begin(), symbols.end());
  // The factories, and the type information of the host interfaces (and
  // their base) that a host's dynamic_cast compares with.
  EXPECT_EQ(symbols, (std::vector<std::string>{"CreateScannerExInterface", "CreateScannerInterface",
                                               "_ZTI10IScannerEx", "_ZTI14IScannerLegacy", "_ZTI8IScanner",
                                               "_ZTIN7Vexscan8IUnknownE", "_ZTS10IScannerEx", "_ZTS14IScannerLegacy",
                                               "_ZTS8IScanner", "_ZTSN7Vexscan8IUnknownE"}));
}

// A gateway compiled from its own declarations of the interfaces (global
// scope, no header of ours) reaches IScannerEx on an extended object.
TEST_F(ScannerInterfaceTest, AHostWithItsOwnDeclarationsCastsToIScannerEx) {
  // For each factory, the foreign host prints the interface version and whether IScannerEx was
  // reached; the extended object also answers SandboxRequest kind 7 with 1.
  ToolResult result = RunTool(VEXSCAN_FOREIGN_HOST, {VEXSCAN_PLUGIN});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.out,
            "basic: version 0x10000, IScannerEx no\n"
            "extended: version 0x10000, IScannerEx yes, SandboxRequest(7) 1\n");
}

TEST_F(ScannerInterfaceTest, FactoriesAnswerOnlyTheirOwnVersion) {
  struct Case {
    bool extended;
    std::int32_t version;
    bool created;
  };
  // Each factory creates an object only for its own version: the other factory's version, zero and
  // -1 all give null.
  for (const Case& c : {Case{false, 0x10000, true}, Case{false, 0x20000, false}, Case{false, 0, false},
                        Case{true, 0x20000, true}, Case{true, 0x10000, false}, Case{true, -1, false}}) {
    Vexscan::IScanner* scanner = (c.extended ? createEx : create)(c.version);
    EXPECT_EQ(scanner != nullptr, c.created) << c.extended << " " << c.version;
    // Created objects are released at once; a null result needs nothing.
    if (scanner) scanner->Release();
  }
}

TEST_F(ScannerInterfaceTest, BothObjectsSayTheInterfaceVersionAndOnlyTheExtendedOneCasts) {
  for (bool extended : {false, true}) {
    ScannerPtr scanner = Make(extended);
    ASSERT_TRUE(scanner);
    // Both objects report interface version 0x10000, even the one that the extended factory
    // created with 0x20000.
    EXPECT_EQ(scanner->GetInterfaceVersion(), 0x10000u);
    auto* ex = dynamic_cast<Vexscan::IScannerEx*>(scanner.get());
    EXPECT_EQ(ex != nullptr, extended);
    if (ex) {
      // Kind 7 is answered 1 here, the same answer the foreign host prints.
      EXPECT_EQ(ex->SandboxRequest(7, 0, 0, nullptr, 0, nullptr), 1);
    }
  }
}

TEST_F(ScannerInterfaceTest, QueryInterfaceAnswersIUnknownAndTheNotificationIdOnly) {
  const Vexscan::GUID unknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  const Vexscan::GUID notify = {0x03A2FCC0, 0xA0A8, 0x11D2, {0xAF, 0xAC, 0x00, 0x10, 0x5A, 0x30, 0x5A, 0x2B}};
  const Vexscan::GUID other = {0x03A2FCC2, 0xA0A8, 0x11D2, {0xAF, 0xAC, 0x00, 0x10, 0x5A, 0x30, 0x5A, 0x2B}};
  for (bool extended : {false, true}) {
    ScannerPtr scanner = Make(extended);
    // On each object, the unknown and notification ids succeed, while an id that differs only in
    // its first field is refused.
    for (const auto& [iid, answered] : {std::pair{unknown, true}, std::pair{notify, true}, std::pair{other, false}}) {
      // A non-null sentinel shows whether a refused call writes to out.
      void* out = reinterpret_cast<void*>(0x1234);
      Vexscan::HRESULT hr = scanner->QueryInterface(iid, &out);
      if (answered) {
        EXPECT_EQ(hr, 0);
        ASSERT_NE(out, nullptr);
        // The notification part is the engine-facing IUnknown.
        static_cast<::IUnknown*>(out)->Release();
      } else {
        // The refusal comes back as this failure code, and out keeps the sentinel.
        EXPECT_EQ(static_cast<std::uint32_t>(hr), 0x80004002u);
        EXPECT_EQ(out, reinterpret_cast<void*>(0x1234));
      }
    }
    // The reference count is the object's: one AddRef, two Releases end it.
    EXPECT_EQ(scanner->AddRef(), 2u);
    EXPECT_EQ(scanner->Release(), 1u);
  }
}

TEST_F(ScannerInterfaceTest, NullOrOldLoggersAreRefusedAndTheEarlierOneKept) {
  CScannerInstall product;  // InstallPath set, no engine published
  CRecordingLogger good;
  // A logger that reports version 0xFFFF must be refused.
  CRecordingLogger old(0xFFFF);
  ScannerPtr scanner = Make(false);
  // The accepted logger stays in place after both refusals, so Initialise's messages reach good
  // and none reach old.
  EXPECT_TRUE(scanner->SetLogger(&good));
  EXPECT_FALSE(scanner->SetLogger(nullptr));
  EXPECT_FALSE(scanner->SetLogger(&old));
  std::string error;
  // No engine is published, so Initialise answers 1 with the engine-path error.
  EXPECT_EQ(Initialise(*scanner, &error), 1);
  EXPECT_EQ(error, "Vexgard is not installed correctly. Engine path could not be determined.");
  EXPECT_TRUE(good.Has("1 Preparing to initialise scanner"));
  EXPECT_TRUE(old.Lines().empty());
}

// Each busy test gets its own install; the engine is added inside the test, so each test can write
// its own control file first.
class ScannerBusyTest : public ::testing::Test {
 protected:
  CScannerInstall product;
};

TEST_F(ScannerBusyTest, ASecondScanOnABusyObjectIsRefusedAtOnce) {
  std::string engine = product.AddEngine("1", SCRIPTED_SAVI_LIBRARY);
  // An 800 ms delay inside SweepFile keeps the first scan in the engine while the second one is
  // tried.
  WriteFile(engine + "/scripted-engine.txt", "sweep-delay-ms = 800\n");
  product.Publish(engine, "e1");
  WriteFile(product.files + "/a.txt", "a");
  ScannerPtr scanner = NewScanner();
  ASSERT_EQ(Initialise(*scanner), 0);
  auto first = std::async(std::launch::async, [&] { return Scan(*scanner, product.files + "/a.txt"); });
  // One SweepFile line in the engine log shows the first scan is inside the engine.
  ASSERT_TRUE(WaitUntil([&] { return CountLines(ScriptedLog(engine), "SweepFile") == 1; }));
  auto started = std::chrono::steady_clock::now();
  ScanOutcome second = Scan(*scanner, product.files + "/a.txt");
  // Answered in under 400 ms, half the engine's delay, so the refusal did not wait for the first
  // scan.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
  EXPECT_EQ(second.code, -1);
  EXPECT_EQ(second.message, "Scanner is in use by another thread.");
  EXPECT_EQ(first.get().code, 0);
  // The object stays usable.
  EXPECT_EQ(Scan(*scanner, product.files + "/a.txt").code, 0);
}

TEST_F(ScannerBusyTest, AScanDuringInitialiseWaitsAndRuns) {
  std::string engine = product.AddEngine("1", SCRIPTED_SAVI_LIBRARY);
  product.Publish(engine, "e1");
  WriteFile(product.files + "/a.txt", "a");
  CRecordingLogger logger;
  ScannerPtr scanner = NewScanner();
  scanner->SetLogger(&logger);
  // The service holds the store lock: Initialise waits for it (each poll
  // takes a real millisecond here, so the wait outlasts the test's pause).
  product.clock.OnWait([](size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  PalderSoftware::CFileLock store;
  ASSERT_TRUE(store.TryLock(product.install + "/lock", PalderSoftware::FileLockMode::Exclusive, false));
  auto initialising = std::async(std::launch::async, [&] { return Initialise(*scanner); });
  // The Installpath message shows Initialise has got as far as waiting for the store lock.
  ASSERT_TRUE(WaitUntil([&] { return logger.Has("Installpath:"); }));
  auto scanning = std::async(std::launch::async, [&] { return Scan(*scanner, product.files + "/a.txt"); });
  // After 300 ms the scan has still not returned: it waits for Initialise instead of being refused
  // as busy.
  EXPECT_EQ(scanning.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Releasing the lock lets Initialise finish; the waiting scan then runs on the initialised
  // object and returns 0 with an empty message.
  store.Release();
  EXPECT_EQ(initialising.get(), 0);
  ScanOutcome scanned = scanning.get();
  EXPECT_EQ(scanned.code, 0);
  EXPECT_EQ(scanned.message, "");
}

TEST_F(ScannerBusyTest, AStoreLockHeldForeverEndsInitialiseAfterADeploymentsTime) {
  std::string engine = product.AddEngine("1", SCRIPTED_SAVI_LIBRARY);
  product.Publish(engine, "e1");
  ScannerPtr scanner = NewScanner();
  PalderSoftware::CFileLock store;
  ASSERT_TRUE(store.TryLock(product.install + "/lock", PalderSoftware::FileLockMode::Exclusive, false));
  // The product's clock is read before and after the call, so the wait is measured in its ticks,
  // not in real time.
  std::uint64_t before = product.clock.TickCount();
  Vexscan::ScannerHostConfig config;
  Vexscan::ScannerInfo info;
  Vexscan::CScannerString error;
  // No logger is set; the error text alone carries the failure.
  EXPECT_EQ(scanner->Initialise(&config, &info, &error), -1);
  EXPECT_EQ(std::string(error.c_str()).rfind("Initialization of SAVI failed.", 0), 0u) << error.c_str();
  // The wait lasts at least 300000 ticks and less than 301000, so Initialise gives up within a
  // thousand ticks of that bound.
  EXPECT_GE(product.clock.TickCount() - before, 300000u) << "it waited as long as a deployment may hold the lock";
  EXPECT_LT(product.clock.TickCount() - before, 301000u) << "and no longer";
}

}  // namespace

namespace {

// An object whose operation bodies throw while `fail` is set, as a body does
// when memory runs out or a system call fails deep inside.
class CFailingScanner : public PalderSoftware::CSophosScanner {
 public:
  // Atomic because the test thread sets it while calls made through std::async read it on another
  // thread.
  std::atomic<bool> fail{true};

 protected:
  // Each override throws a different kind of exception (std::bad_alloc, the library's own
  // exception, an int and a runtime_error); clearing fail passes the call through to the real
  // body.
  std::int32_t DoInitialise(Vexscan::ScannerHostConfig* config, Vexscan::ScannerInfo* info,
                            Vexscan::CScannerString* errorText) override {
    if (fail) throw std::bad_alloc();
    return CSophosScanner::DoInitialise(config, info, errorText);
  }
  std::int32_t DoScanFile(const char* name, Vexscan::CScannerString* virus, Vexscan::CScannerString* message) override {
    if (fail) throw CPalderException("the disk went away");
    return CSophosScanner::DoScanFile(name, virus, message);
  }
  std::int32_t DoScanAndCleanFile(const char* name, Vexscan::CScannerString* message) override {
    if (fail) throw 42;
    return CSophosScanner::DoScanAndCleanFile(name, message);
  }
  std::int32_t DoTerminate(Vexscan::CScannerString* errorText) override {
    if (fail) throw std::runtime_error("terminate failed");
    return CSophosScanner::DoTerminate(errorText);
  }
};

TEST(ScannerExceptionTest, AThrowingOperationAnswersItsFailureAndFreesTheObject) {
  CScannerInstall product;
  std::string engine = product.AddEngine("1", SCRIPTED_SAVI_LIBRARY);
  product.Publish(engine, "e1");
  std::string file = WriteFile(product.files + "/a.txt", "a");
  CRecordingLogger logger;
  // The raw pointer is kept to switch fail on and off; ownership passes to the ScannerPtr on the
  // next line.
  auto* failing = new CFailingScanner;
  ScannerPtr scanner(failing);
  scanner->SetLogger(&logger);
  struct Case {
    std::function<ScanOutcome()> call;
    ScanOutcome failed;
    int succeeded;
  };
  // A standard exception's what() text becomes the message, and the int becomes "unknown
  // exception"; Terminate's failure returns 0 with no text but is still logged. The last field is
  // the code expected from a normal call once fail is cleared.
  std::vector<Case> cases = {
      {[&] { ScanOutcome o; o.code = Initialise(*scanner, &o.message); return o; },
       {-1, "", "Scanner failure: std::bad_alloc"}, 0},
      {[&] { return Scan(*scanner, file); }, {-1, "", "Scanner failure: the disk went away"}, 0},
      {[&] { return ScanAndClean(*scanner, file); }, {-1, "", "Scanner failure: unknown exception"}, 1},
      {[&] { ScanOutcome o; o.code = scanner->Terminate(); return o; }, {0, "", ""}, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(++n);
    failing->fail = true;
    ScanOutcome outcome;
    // Whatever the body throws, the public call must return normally.
    EXPECT_NO_THROW(outcome = c.call());
    EXPECT_EQ(outcome.code, c.failed.code);
    EXPECT_EQ(outcome.message, c.failed.message);
    EXPECT_TRUE(logger.Has("1 Scanner failure: ")) << "logged";
    logger.Clear();
    if (::testing::Test::HasFailure()) break;  // the lock may still be held
    // The lock and the running operation were given up: another thread gets
    // the object, and is not told it is busy.
    failing->fail = false;
    // std::async with launch::async runs the same call on another thread, and get() waits for its
    // code.
    EXPECT_EQ(std::async(std::launch::async, c.call).get().code, c.succeeded);
  }
  // A logger that cannot say its version is refused.
  struct CThrowingLogger : CRecordingLogger {
    // GetVersion throws instead of answering.
    std::uint32_t GetVersion() override { throw std::runtime_error("no version"); }
  } noVersion;
  // SetLogger must catch the throw and answer false.
  EXPECT_NO_THROW(EXPECT_FALSE(scanner->SetLogger(&noVersion)));
}

}  // namespace

namespace {

// A host may keep the IUnknown it got from QueryInterface and release its
// IScanner first: the object (here seen through its moniker lock file) lives
// until the last reference to any of its parts goes.
TEST_F(ScannerInterfaceTest, APartObtainedFromQueryInterfaceKeepsTheObjectAlive) {
  // An install of its own, because this fixture only loads the library.
  CScannerInstall product;
  std::string engine = product.AddEngine("1", SCRIPTED_SAVI_LIBRARY);
  product.Publish(engine, "e1");
  const Vexscan::GUID unknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  // The lock file exists while the object lives, so its presence shows the object's lifetime from
  // outside.
  std::string lockFile = product.install + "/Temp/VG.lck";
  for (bool extended : {false, true}) {
    SCOPED_TRACE(extended);
    ScannerPtr scanner = Make(extended);
    ASSERT_EQ(Initialise(*scanner), 0);
    void* out = nullptr;
    ASSERT_EQ(scanner->QueryInterface(unknown, &out), 0);
    auto* part = static_cast<::IUnknown*>(out);
    // release() takes ownership away from the ScannerPtr, so the scanner reference is dropped by
    // hand; the 1 that remains is the part's reference.
    EXPECT_EQ(scanner.release()->Release(), 1u);
    ASSERT_TRUE(std::filesystem::exists(lockFile)) << "the object went while a part was held";
    // The part's AddRef and Release move the shared count from 1 to 2 and back to 1; the final
    // Release, to 0, frees the object and removes the lock file.
    EXPECT_EQ(part->AddRef(), 2u);
    EXPECT_EQ(part->Release(), 1u);
    EXPECT_EQ(part->Release(), 0u);
    EXPECT_FALSE(std::filesystem::exists(lockFile));
  }
}

}  // namespace
