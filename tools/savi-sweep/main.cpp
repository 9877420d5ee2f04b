// savi-sweep: sweeps or disinfects files with the engine of an engine folder,
// or reports the engine's version and virus-data files.
//
//   savi-sweep [--disinfect] ENGINE_FOLDER FILE...
//   savi-sweep --version ENGINE_FOLDER
//
// One line per file: "FILE: sweep 0xCODE" (or "disinfect 0xCODE"), then each
// notification: "; error 0xCODE TEXT" or "; virus NAME". Exit status 0 when
// every file was swept (or disinfected) without an engine failure; a virus,
// or a file that cannot be opened, is encrypted or corrupt, is a result, not a
// failure. 1 when the engine failed on a file or could not sweep it whole (a
// scan limit), 2 when it could not be used.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/engine/SaviInterfaces.h"
#include "common/engine/EngineSession.h"
#include "common/text/StringConversion.h"

using namespace PalderSoftware;

namespace {

std::string Hex(HRESULT code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

// Writes the notifications of one sweep into a line.
class CNotifyLine final : public ISweepNotify {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_ISweepNotify) {
      *object = static_cast<ISweepNotify*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Lives on main's stack, longer than the engine.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT OnFileFound(void*, REFIID, ISweepResult*) override { return SAVI_S_NOTIFY_CONTINUE; }
  HRESULT OnVirusFound(void*, REFIID, ISweepResult* result) override {
    wchar_t name[1024] = L"";
    if (result) result->GetVirusName(1024, name, nullptr);
    line += "; virus " + WideToUtf8(name);
    return SAVI_S_NOTIFY_ACKNOWLEDGED;
  }
  HRESULT OnErrorFound(void*, REFIID, ISweepError* error) override {
    HRESULT code = E_UNEXPECTED;
    wchar_t text[1024] = L"";
    if (error) {
      error->GetErrorCode(&code);
      error->GetDescription(1024, text, nullptr);
    }
    line += "; error " + Hex(code) + " " + WideToUtf8(text);
    return SAVI_S_NOTIFY_ACKNOWLEDGED;
  }
  std::string line;
};

const char* TypeText(DWORD type) {
  switch (type) {
    case SAVI_DATA_TYPE_IDE: return "IDE";
    case SAVI_DATA_TYPE_UPD: return "UPD";
    case SAVI_DATA_TYPE_VDL: return "VDL";
    case SAVI_DATA_TYPE_MAIN: return "Main Virus Data";
    default: return "Unknown";
  }
}

const char* StateText(DWORD state) {
  switch (state) {
    case SAVI_DATA_STATE_SUCCESS: return "Success";
    case SAVI_DATA_STATE_FAILED: return "Failed";
    case SAVI_DATA_STATE_OLD: return "Update file is in use, but more than 90 days old";
    case SAVI_DATA_STATE_INVALID_FORMAT: return "Invalid format";
    default: return "Unknown";
  }
}

std::string DateText(const SYSTEMTIME& date) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u", date.wYear, date.wMonth, date.wDay);
  return text;
}

int PrintVersion(ISaviEngine& engine) {
  DWORD version = 0, threats = 0, build = 0;
  wchar_t dataVersion[100] = L"";
  SYSTEMTIME released{};
  ComPtr<IDataFileList> files;
  HRESULT hr = engine.GetVirusEngineVersion(&version, dataVersion, 100, &released, &threats, &build,
                                            IID_IDataFileList, files.PutVoid());
  if (FAILED(hr)) {
    std::fprintf(stderr, "savi-sweep: version query failed: %s\n", Hex(hr).c_str());
    return 2;
  }
  std::printf("Engine version: %u.%u (build %u)\n", version >> 16, version & 0xFFFF, build);
  std::printf("Data version: %s\n", WideToUtf8(dataVersion).c_str());
  std::printf("Release date: %s\n", DateText(released).c_str());
  std::printf("Threats: %u\n", threats);
  for (;;) {
    ComPtr<IDataFileInfo> item;
    if (files->Next(1, item.Put(), nullptr) != S_OK) break;
    wchar_t name[1024] = L"";
    DWORD type = SAVI_DATA_TYPE_UNKNOWN, state = 0;
    SYSTEMTIME date{};
    item->GetName(1024, name, nullptr);
    item->GetType(&type);
    item->GetState(&state);
    item->GetDate(&date);
    std::printf("IDE: %s; type %u %s; state %u %s; date %s\n", WideToUtf8(name).c_str(), type, TypeText(type), state,
                StateText(state), DateText(date).c_str());
  }
  return 0;
}

bool IsResult(HRESULT code) {
  return code == S_OK || code == SAVI_S_VIRUS_FOUND || code == SAVI_E_CANNOT_OPEN || code == SAVI_E_ENCRYPTED ||
         code == SAVI_E_CORRUPT || code == SAVI_E_ZIP_MULTIPART_OR_CORRUPT || code == SAVI_E_NOT_DISINFECTABLE;
}

int Usage() {
  std::fprintf(stderr,
               "usage: savi-sweep [--disinfect] ENGINE_FOLDER FILE...\n"
               "       savi-sweep --version ENGINE_FOLDER\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool disinfect = false, version = false;
  while (!args.empty() && (args.front() == "--disinfect" || args.front() == "--version")) {
    (args.front() == "--disinfect" ? disinfect : version) = true;
    args.erase(args.begin());
  }
  if (args.empty() || (version && args.size() != 1) || (!version && args.size() < 2) || (version && disinfect))
    return Usage();
  std::string folder = args.front();
  if (!folder.empty() && folder.front() != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    folder = std::string(cwd ? cwd : ".") + "/" + folder;
    std::free(cwd);
  }

  // A moniker of our own, held through a lock file like every client's.
  const char* tmp = std::getenv("TMPDIR");
  std::string lockFolder = tmp && *tmp ? tmp : "/tmp";
  CNotifyLine notify;  // declared first: it outlives the engine that holds it
  CEngineSession engine;
  CEngineSession::Failure failure;
  if (!engine.Open(folder + "/savi.so", Utf8ToWide(lockFolder), L"SaviSweep", 63,
                   CEngineSession::StaleState::kDeletedWherePossible, failure)) {
    if (failure.step == CEngineSession::Step::kLoad)
      std::fprintf(stderr, "savi-sweep: the engine could not be loaded - %s\n", failure.text.c_str());
    else if (failure.step == CEngineSession::Step::kMoniker)
      std::fprintf(stderr, "savi-sweep: no free moniker in %s\n", lockFolder.c_str());
    else
      std::fprintf(stderr, "savi-sweep: the engine could not be initialised: %s\n", Hex(failure.code).c_str());
    return 2;
  }
  HRESULT hr = engine->SetConfigValue(L"VirusDataDir", SAVI_TYPE_TEXT, Utf8ToWide(folder).c_str());
  if (FAILED(hr)) {
    std::fprintf(stderr, "savi-sweep: the engine could not be initialised: %s\n", Hex(hr).c_str());
    return 2;
  }
  if (engine.Initialised() == SAVI_S_DATA_OLD)
    std::fprintf(stderr, "savi-sweep: the virus data is more than 90 days old\n");
  int status = 0;
  if (version) {
    status = PrintVersion(engine.Engine());
  } else {
    // As a gateway sweeps: every detection, mail decoded.
    engine->SetConfigValue(L"FullSweep", SAVI_TYPE_BOOLEAN, L"1");
    engine->SetConfigValue(L"ProductGateway", SAVI_TYPE_BOOLEAN, L"1");
    engine->RegisterNotification(IID_ISweepNotify, &notify, nullptr);
    for (size_t i = 1; i < args.size(); ++i) {
      notify.line.clear();
      std::wstring file = Utf8ToWide(args[i]);
      HRESULT code = disinfect ? engine->DisinfectFile(file.c_str(), IID_ISweepResultList, nullptr)
                               : engine->SweepFile(file.c_str(), IID_ISweepResultList, nullptr);
      std::printf("%s: %s %s%s\n", args[i].c_str(), disinfect ? "disinfect" : "sweep", Hex(code).c_str(),
                  notify.line.c_str());
      if (!IsResult(code)) status = 1;
    }
  }
  return status;
}
