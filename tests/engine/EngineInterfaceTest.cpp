// The engine's binary contract: the class factory, the positions, the life of
// an instance, monikers and their stored state, configuration values.
#include <gtest/gtest.h>

#include "common/registry/RegistryKey.h"
#include "common/text/StringConversion.h"
#include "engine/EngineTestSupport.h"

using namespace VexgardTest;
using PalderSoftware::ComPtr;

namespace {

// Each test loads savi.so from a fresh engine folder that holds a test data file; NewEngine asks
// the loader for a new instance that is not yet initialised.
class EngineInterfaceTest : public ::testing::Test {
 protected:
  EngineInterfaceTest() : folder(root) {
    folder.Write("eicar.ide", EicarDataFile());
    std::string error;
    EXPECT_TRUE(loader.Load(folder / "savi.so", error)) << error;
  }
  ComPtr<ISaviEngine> NewEngine() {
    ComPtr<ISaviEngine> engine;
    EXPECT_EQ(loader.CreateEngine(engine), S_OK);
    return engine;
  }

  TempRoot root;
  CEngineFolder folder;
  PalderSoftware::CSaviLoader loader;
};

TEST_F(EngineInterfaceTest, ClassFactoryServesOnlyTheEngineClass) {
  PalderSoftware::CDynamicLibrary library;
  ASSERT_TRUE(library.Load(folder / "savi.so"));
  auto get = library.Find<DllGetClassObjectFn>("DllGetClassObject");
  ASSERT_NE(get, nullptr);
  // object starts out non-null so that the check below proves a refused request clears the
  // out-pointer.
  void* object = reinterpret_cast<void*>(1);
  // Passing the interface id where the class id belongs is refused.
  EXPECT_EQ(get(IID_ISaviEngine, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(object, nullptr);
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(get(CLSID_SaviEngine, IID_IClassFactory, factory.PutVoid()), S_OK);
  ComPtr<ISaviEngine> engine;
  // Passing any outer object asks for aggregation, which the factory refuses.
  EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory.Get()), IID_ISaviEngine, engine.PutVoid()),
            CLASS_E_NOAGGREGATION);
  // The factory makes only the engine interface, so any other id gives E_NOINTERFACE.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_ISweepNotify, engine.PutVoid()), E_NOINTERFACE);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_ISaviEngine, engine.PutVoid()), S_OK);
  EXPECT_EQ(library.Symbol("_ZN10SaviEngine21InitialiseScanLibraryEv"), nullptr) << "only DllGetClassObject is exported";
}

TEST_F(EngineInterfaceTest, ReservedPositionsAnswerNotImplemented) {
  ComPtr<ISaviEngine> engine = NewEngine();
  // Reserved slots on both the engine and the mail context answer E_NOTIMPL.
  EXPECT_EQ(engine->Reserved3(), E_NOTIMPL);
  EXPECT_EQ(engine->Reserved9(), E_NOTIMPL);
  EXPECT_EQ(engine->Reserved10(), E_NOTIMPL);
  EXPECT_EQ(engine->Reserved11(), E_NOTIMPL);
  ComPtr<IMailScanContext> context;
  // The engine itself answers a request for the mail scan context.
  ASSERT_EQ(engine->QueryInterface(IID_IMailScanContext, context.PutVoid()), S_OK);
  EXPECT_EQ(context->Reserved3(), E_NOTIMPL);
  EXPECT_EQ(context->Reserved5(), E_NOTIMPL);
  // The context is the engine: it leads back to it.
  ComPtr<ISaviEngine> back;
  ASSERT_EQ(context->QueryInterface(IID_ISaviEngine, back.PutVoid()), S_OK);
  EXPECT_EQ(back.Get(), engine.Get());
}

TEST_F(EngineInterfaceTest, LifeOfAnInstance) {
  ComPtr<ISaviEngine> engine = NewEngine();
  DWORD version = 0;
  wchar_t text[100];
  std::wstring file = PalderSoftware::Utf8ToWide(WriteFile(root / "f.txt", "x"));
  // Before InitialiseWithMoniker, sweeping, version queries, configuration and data loading all
  // answer SAVI_E_NOT_INITIALISED.
  EXPECT_EQ(engine->SweepFile(file.c_str(), IID_ISweepResultList, nullptr), SAVI_E_NOT_INITIALISED);
  EXPECT_EQ(engine->GetVirusEngineVersion(&version, nullptr, 0, nullptr, nullptr, nullptr, IID_IDataFileList, nullptr),
            SAVI_E_NOT_INITIALISED);
  EXPECT_EQ(engine->SetConfigValue(L"FullSweep", SAVI_TYPE_BOOLEAN, L"1"), SAVI_E_NOT_INITIALISED);
  EXPECT_EQ(engine->LoadVirusData(), SAVI_E_NOT_INITIALISED);

  // These are refused: an empty moniker, one with a backslash, one with a tab and one of 65
  // characters.
  for (const wchar_t* bad : {L"", L"a\\b", L"tab\there", L"01234567890123456789012345678901234567890123456789012345678901234"})
    EXPECT_EQ(engine->InitialiseWithMoniker(bad), SAVI_E_BAD_MONIKER) << PalderSoftware::WideToUtf8(bad);
  EXPECT_EQ(engine->InitialiseWithMoniker(nullptr), SAVI_E_BAD_MONIKER);
  ASSERT_EQ(engine->InitialiseWithMoniker(L"Vexgard"), S_OK);
  // A second initialisation of the same instance is refused, and the first one stays in effect.
  EXPECT_EQ(engine->InitialiseWithMoniker(L"Vexgard"), SAVI_E_ALREADY_INITIALISED);

  // The data folder is, until set, the library's own folder.
  DWORD length = 0;
  // length receives the number of characters written, so the string is built from it rather than
  // from a terminator.
  ASSERT_EQ(engine->GetConfigValue(L"VirusDataDir", SAVI_TYPE_TEXT, 100, text, &length), S_OK);
  EXPECT_EQ(PalderSoftware::WideToUtf8(std::wstring(text, length)), folder.Path());
  EXPECT_EQ(engine->LoadVirusData(), S_OK);
  EXPECT_EQ(engine->GetVirusEngineVersion(&version, text, 100, nullptr, nullptr, nullptr, IID_ISweepNotify, nullptr),
            S_OK) << "the list id matters only when a list is asked for";
  void* list = reinterpret_cast<void*>(1);
  // Asking for a list with an id that is not a list interface fails and clears the out-pointer.
  EXPECT_EQ(engine->GetVirusEngineVersion(nullptr, nullptr, 0, nullptr, nullptr, nullptr, IID_ISweepNotify, &list),
            E_NOINTERFACE);
  EXPECT_EQ(list, nullptr);
  // A buffer of 3 characters cannot hold the version text, so the call reports
  // SAVI_E_BUFFER_TOO_SMALL.
  EXPECT_EQ(engine->GetVirusEngineVersion(nullptr, text, 3, nullptr, nullptr, nullptr, IID_IDataFileList, nullptr),
            SAVI_E_BUFFER_TOO_SMALL);

  // Terminate puts the instance back into the uninitialised state, which the next sweep shows.
  EXPECT_EQ(engine->Terminate(), S_OK);
  EXPECT_EQ(engine->SweepFile(file.c_str(), IID_ISweepResultList, nullptr), SAVI_E_NOT_INITIALISED);
  ASSERT_EQ(engine->InitialiseWithMoniker(L"Vexgard"), S_OK) << "a terminated instance initialises again";
  EXPECT_EQ(engine->SweepFile(file.c_str(), IID_ISweepResultList, nullptr), S_OK);
  engine->Terminate();
  // Detach gives up the reference without releasing it, so this Release is the last one and must
  // return 0.
  EXPECT_EQ(engine.Detach()->Release(), 0u) << "the last reference ends the instance";
}

TEST_F(EngineInterfaceTest, StaleMonikerStateFailsUntilItsKeyIsDeleted) {
  {
    PalderSoftware::CRegistryKey stale;
    stale.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Sophos\\SAVI\\Vexgard-1", KEY_ALL_ACCESS);
    stale.SetString(L"StateFormat", L"garbage");
  }
  ComPtr<ISaviEngine> engine = NewEngine();
  // The StateFormat value here is text, while the engine writes a DWORD, and the engine refuses
  // that state.
  EXPECT_EQ(engine->InitialiseWithMoniker(L"Vexgard-1"), SAVI_E_MONIKER_STATE_INVALID);
  // The engine does not delete the bad key, so each attempt fails the same way.
  EXPECT_EQ(engine->InitialiseWithMoniker(L"Vexgard-1"), SAVI_E_MONIKER_STATE_INVALID) << "until deleted";
  {
    PalderSoftware::CRegistryKey parent;
    parent.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Sophos\\SAVI", KEY_ALL_ACCESS);
    // Deleting the subkey removes the stored state, so the next initialisation starts afresh.
    parent.DeleteSubKey(L"Vexgard-1");
  }
  ASSERT_EQ(engine->InitialiseWithMoniker(L"Vexgard-1"), S_OK);
  engine->Terminate();
  // The state it wrote is its own: the next initialisation accepts it.
  PalderSoftware::CRegistryKey state;
  state.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Sophos\\SAVI\\Vexgard-1", KEY_READ);
  DWORD format = 0;
  EXPECT_TRUE(state.QueryDword(L"StateFormat", format, 0));
  // The engine stores StateFormat as the DWORD 1.
  EXPECT_EQ(format, 1u);
  ComPtr<ISaviEngine> second = NewEngine();
  EXPECT_EQ(second->InitialiseWithMoniker(L"Vexgard-1"), S_OK);
  second->Terminate();
  // The client's recovery does the deletion itself.
  {
    PalderSoftware::CRegistryKey stale;
    // The key is created empty, with no StateFormat value, and InitialiseEngine, given the moniker
    // and the data folder, must still succeed.
    stale.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Sophos\\SAVI\\Vexgard-2", KEY_ALL_ACCESS);
  }
  ComPtr<ISaviEngine> third = NewEngine();
  EXPECT_EQ(PalderSoftware::InitialiseEngine(*third.Get(), L"Vexgard-2", PalderSoftware::Utf8ToWide(folder.Path())),
            S_OK);
  third->Terminate();
}

TEST_F(EngineInterfaceTest, ConfigurationValuesCheckNameTypeAndValue) {
  ComPtr<ISaviEngine> engine = NewEngine();
  ASSERT_EQ(engine->InitialiseWithMoniker(L"Config"), S_OK);
  struct Case {
    const wchar_t* name;
    DWORD type;
    std::wstring value;
    HRESULT expected;
  };
  std::wstring dataFolder = PalderSoftware::Utf8ToWide(folder.Path());
  // Every row runs on the same instance, so values set by earlier rows stay in place. Names match
  // case-sensitively. Booleans take only 0 or 1, and only with the boolean type. Numbers take 0 up
  // to 4294967295, the largest 32-bit unsigned value, and refuse -1, empty text and anything
  // above. VirusDataDir must be an absolute path to a directory that exists.
  for (const Case& c : std::vector<Case>{
           {L"ZipDecompression", SAVI_TYPE_BOOLEAN, L"0", S_OK},
           {L"ZipDecompression", SAVI_TYPE_BOOLEAN, L"2", SAVI_E_BAD_OPTION_VALUE},
           {L"ZipDecompression", SAVI_TYPE_NUMBER, L"1", SAVI_E_BAD_OPTION_VALUE},
           {L"zipdecompression", SAVI_TYPE_BOOLEAN, L"1", SAVI_E_UNKNOWN_OPTION},
           {L"NoSuchOption", SAVI_TYPE_TEXT, L"x", SAVI_E_UNKNOWN_OPTION},
           {L"SXLTimeout", SAVI_TYPE_NUMBER, L"4294967295", S_OK},
           {L"SXLTimeout", SAVI_TYPE_NUMBER, L"4294967296", SAVI_E_BAD_OPTION_VALUE},
           {L"SXLTimeout", SAVI_TYPE_NUMBER, L"-1", SAVI_E_BAD_OPTION_VALUE},
           {L"SXLTimeout", SAVI_TYPE_NUMBER, L"", SAVI_E_BAD_OPTION_VALUE},
           {L"SXLDNSIP1", SAVI_TYPE_TEXT, L"", S_OK},
           {L"SXLHexIDCustomer", SAVI_TYPE_TEXT, L"3f7c1a9e5b2d4086c1e8a7f0d59b2c64", S_OK},
           {L"SXLLiveProtection", SAVI_TYPE_BOOLEAN, L"1", S_OK},
           {L"CloudSandbox", SAVI_TYPE_BOOLEAN, L"1", S_OK},
           {L"VirusDataDir", SAVI_TYPE_TEXT, L"relative/folder", SAVI_E_BAD_OPTION_VALUE},
           {L"VirusDataDir", SAVI_TYPE_TEXT, dataFolder + L"/missing", SAVI_E_BAD_OPTION_VALUE},
           {L"VirusDataDir", SAVI_TYPE_TEXT, dataFolder + L"/eicar.ide", SAVI_E_BAD_OPTION_VALUE},
           {L"VirusDataDir", SAVI_TYPE_TEXT, dataFolder, S_OK},
       }) {
    EXPECT_EQ(engine->SetConfigValue(c.name, c.type, c.value.c_str()), c.expected)
        << PalderSoftware::WideToUtf8(c.name) << "=" << PalderSoftware::WideToUtf8(c.value);
  }
  // 11 characters hold the 10 digits of 4294967295 plus a terminator, and length reports 10,
  // without the terminator.
  wchar_t buffer[11];
  DWORD length = 0;
  ASSERT_EQ(engine->GetConfigValue(L"SXLTimeout", SAVI_TYPE_NUMBER, 11, buffer, &length), S_OK);
  EXPECT_EQ(std::wstring(buffer), L"4294967295");
  EXPECT_EQ(length, 10u);
  // The 32-character id does not fit in 11, and length reports the 32 characters needed.
  EXPECT_EQ(engine->GetConfigValue(L"SXLHexIDCustomer", SAVI_TYPE_TEXT, 11, buffer, &length), SAVI_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 32u) << "the length needed";
  // A known name asked for with the wrong type is refused.
  EXPECT_EQ(engine->GetConfigValue(L"SXLTimeout", SAVI_TYPE_TEXT, 11, buffer, &length), SAVI_E_BAD_OPTION_VALUE);
  EXPECT_EQ(engine->GetConfigValue(L"ZipDecompression", SAVI_TYPE_BOOLEAN, 11, buffer, &length), S_OK);
  // ZipDecompression reads back 0, as the first row set it, so the rejected rows after it left it
  // unchanged.
  EXPECT_EQ(std::wstring(buffer), L"0");
  engine->Terminate();
}

}  // namespace
