// The scripted engine answers what its control file says, and logs each call.
#include <gtest/gtest.h>

#include "common/registry/RegistryKey.h"
#include "common/text/StringConversion.h"
#include "engine/EngineTestSupport.h"

using namespace VexgardTest;
using PalderSoftware::ComPtr;

namespace {

class ScriptedEngineTest : public ::testing::Test {
 protected:
  // The library must load before CreateEngine is called. Both checks are EXPECT, so a failure is
  // recorded and the test body still runs.
  ScriptedEngineTest() : folder(root, SCRIPTED_SAVI_LIBRARY) {
    std::string error;
    EXPECT_TRUE(loader.Load(folder / "savi.so", error)) << error;
    EXPECT_EQ(loader.CreateEngine(engine), S_OK);
  }
  ~ScriptedEngineTest() override {
    // engine is only set when CreateEngine succeeded. Tests that already called Terminate reach
    // this second call as well.
    if (engine) engine->Terminate();
  }

  TempRoot root;
  CEngineFolder folder;
  PalderSoftware::CSaviLoader loader;
  ComPtr<ISaviEngine> engine;
};

TEST_F(ScriptedEngineTest, InitialisationVersionAndDataFiles) {
  // The initialise line sets what InitialiseWithMoniker returns. Each ide line gives name, type,
  // state and date. The fail list makes the named getters of that entry return E_FAIL.
  folder.Write("scripted-engine.txt",
               "# an engine with old data\n"
               "initialise = 0x2004021E\n"
               "version = 5.12\n"
               "extended = 9\n"
               "data-version = 4.77\n"
               "released = 1601-01-01\n"
               "threats = 1234\n"
               "ide = first.ide | 0 | 2 | 2025-05-06\n"
               "ide = second.upd | 7 | 3 | 2024-01-02 | fail=type,date\n");
  ASSERT_EQ(engine->InitialiseWithMoniker(L"Vexgard"), SAVI_S_DATA_OLD);
  DWORD version = 0, threats = 0, extended = 0;
  wchar_t text[100];
  SYSTEMTIME released{};
  ComPtr<IDataFileList> list;
  ASSERT_EQ(engine->GetVirusEngineVersion(&version, text, 100, &released, &threats, &extended, IID_IDataFileList,
                                          list.PutVoid()),
            S_OK);
  // version = 5.12 packs the major number in the high word and the minor in the low one: 5 becomes
  // 0x0005 and 12 becomes 0x000C.
  EXPECT_EQ(version, 0x0005000Cu);
  EXPECT_EQ(extended, 9u);
  EXPECT_EQ(std::wstring(text), L"4.77");
  EXPECT_EQ(released.wYear, 1601);
  EXPECT_EQ(threats, 1234u);
  ComPtr<IDataFileInfo> item;
  // Entries come back in the order the control file lists them, so the first is first.ide with
  // state 2.
  ASSERT_EQ(list->Next(1, item.Put(), nullptr), S_OK);
  DWORD type = 0, state = 0;
  EXPECT_EQ(item->GetState(&state), S_OK);
  EXPECT_EQ(state, 2u);
  ASSERT_EQ(list->Next(1, item.Put(), nullptr), S_OK);
  // fail=type,date on second.upd makes GetType and GetDate fail while GetState still answers.
  EXPECT_EQ(item->GetType(&type), E_FAIL);
  EXPECT_EQ(item->GetState(&state), S_OK);
  EXPECT_EQ(state, 3u);
  SYSTEMTIME date{};
  EXPECT_EQ(item->GetDate(&date), E_FAIL);
  // Only two ide lines were scripted, so a third Next finds nothing and returns S_FALSE rather
  // than an error.
  EXPECT_EQ(list->Next(1, item.Put(), nullptr), S_FALSE);
}

TEST_F(ScriptedEngineTest, StaleKeyConfigFailuresAndLog) {
  folder.Write("scripted-engine.txt",
               "initialise-fails-while-key-exists = 1\n"
               "config-fail = SXLLiveProtection 0xA0040205\n"
               "load = 0x80004005\n");
  {
    // The inner scope ends the key object before the engine is asked to initialise. Only the key's
    // existence matters here.
    PalderSoftware::CRegistryKey stale;
    stale.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Sophos\\SAVI\\VG-1", KEY_ALL_ACCESS);
  }
  // initialise-fails-while-key-exists makes the first attempt fail while the key created above is
  // present.
  EXPECT_EQ(engine->InitialiseWithMoniker(L"VG-1"), SAVI_E_MONIKER_STATE_INVALID);
  // The helper is passed the folder path as a wide string and must succeed where the direct call
  // just failed.
  ASSERT_EQ(PalderSoftware::InitialiseEngine(*engine.Get(), L"VG-1", PalderSoftware::Utf8ToWide(folder.Path())), S_OK)
      << "deleting the key lets the second attempt through";
  // The scripted load value is returned as is. 0x80004005 is compared against E_FAIL.
  EXPECT_EQ(engine->LoadVirusData(), E_FAIL);
  // config-fail rejects only the named option, with the code given after it. The next option is
  // accepted and stored.
  EXPECT_EQ(engine->SetConfigValue(L"SXLLiveProtection", SAVI_TYPE_BOOLEAN, L"1"), SAVI_E_BAD_OPTION_VALUE);
  EXPECT_EQ(engine->SetConfigValue(L"SXLTimeout", SAVI_TYPE_NUMBER, L"250"), S_OK);
  wchar_t value[16];
  DWORD length = 0;
  ASSERT_EQ(engine->GetConfigValue(L"SXLTimeout", SAVI_TYPE_NUMBER, 16, value, &length), S_OK);
  // The string is built from length, not from a terminator, so the stored value must come back
  // with its exact length.
  EXPECT_EQ(std::wstring(value, length), L"250");
  // Terminate runs before the log is read so that its own line is there. find only checks that
  // each line is present, not their order.
  engine->Terminate();
  std::string log = ReadFile(folder / "scripted-engine.log");
  // In the SetConfigValue line the type argument is logged as its numeric value, between the
  // option name and the value.
  for (const char* line : {"CreateInstance\n", "InitialiseWithMoniker VG-1\n", "LoadVirusData\n",
                           "SetConfigValue SXLTimeout 2 250\n", "Terminate\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
}

TEST_F(ScriptedEngineTest, SweepsFollowTheRulesAndAskOnceForReinitialisation) {
  folder.Write("scripted-engine.txt",
               "reinitialise-once = 1\n"
               "sweep = *.zip | 0xA0040212 | error:0xA0040212\n"
               "sweep = bad* | 0x20040203 | virus:Scripted-Virus:found it | error:0xA004021A\n"
               "disinfect = bad* | 0xA0040209\n");
  // The engine is told where the notify sink lives only through RegisterNotification below. The
  // sink is counted, not owned.
  ASSERT_EQ(engine->InitialiseWithMoniker(L"VG-2"), S_OK);
  CRecordingNotify notify;
  ASSERT_EQ(engine->RegisterNotification(IID_ISweepNotify, &notify, nullptr), S_OK);
  auto sweep = [&](const wchar_t* path) {
    // seen is cleared so that Summary and the indexes below describe this sweep alone.
    notify.seen.clear();
    return engine->SweepFile(path, IID_ISweepResultList, nullptr);
  };
  // reinitialise-once answers the first sweep with SAVI_E_REINITIALISE. The second sweep of the
  // same file then follows the sweep rules.
  EXPECT_EQ(sweep(L"/x/bad.exe"), SAVI_E_REINITIALISE);
  // Rules are matched against the last path component: /x/bad.exe matches bad*. The notes after
  // the code are sent in order.
  EXPECT_EQ(sweep(L"/x/bad.exe"), SAVI_S_VIRUS_FOUND) << "only once";
  EXPECT_EQ(notify.Summary(), (std::vector<std::string>{"virus Scripted-Virus", "error 0xA004021A"}));
  // seen[0] is the file-found entry that Summary leaves out, so index 1 is the virus. Its
  // description is the text after its second colon.
  EXPECT_EQ(notify.seen[1].description, "found it");
  EXPECT_EQ(sweep(L"/x/a.zip"), SAVI_E_ENCRYPTED);
  EXPECT_EQ(notify.Summary(), std::vector<std::string>{"error 0xA0040212"});
  // clean.txt matches no sweep rule, so it sweeps clean with S_OK.
  EXPECT_EQ(sweep(L"/x/clean.txt"), S_OK);
  // The disinfect rules are separate from the sweep rules. bad* gives its own code here.
  EXPECT_EQ(engine->DisinfectFile(L"/x/bad.exe", IID_ISweepResultList, nullptr), SAVI_E_NOT_DISINFECTABLE);
  engine->Terminate();
  // The registration added a reference and Terminate gave it back, leaving the count the sink
  // started with.
  EXPECT_EQ(notify.refs, 1u);
}

}  // namespace
