#include "scanner/SophosScanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <cwchar>

#include "common/base/ExceptionBase.h"
#include "common/engine/EngineDate.h"
#include "common/engine/SaviLoader.h"
#include "common/files/PathNames.h"
#include "common/files/SideCopy.h"
#include "common/platform/Clock.h"
#include "common/platform/ErrorText.h"
#include "common/platform/FileLock.h"
#include "common/platform/Win32Errors.h"
#include "common/registry/ProductKey.h"
#include "common/text/StringConversion.h"
#include "common/text/StringFormat.h"
#include "scanner/ProductKeyReader.h"
#include "scanner/ScannerLog.h"

namespace PalderSoftware {

namespace {

std::atomic<IClock*> g_clock{nullptr};

constexpr const wchar_t* kMonikerBase = L"VG";
constexpr int kHighestMonikerSuffix = 639;
constexpr DWORD kStoreLockPollMs = 20;
// The service holds the store lock at most this long for one deployment.
constexpr DWORD kStoreLockWaitMs = 300000;
constexpr DWORD kPathBuffer = 260;
constexpr DWORD kNameBuffer = 1024;
constexpr const char* kInitialisationFailed = "Initialization of SAVI failed.";
constexpr const char* kEnginePathMissing =
    "Vexgard is not installed correctly. Engine path could not be determined.";
constexpr const char* kRegistryDeniedText =
    "Access to the Vexgard registry is denied: the process's user must be a member of group vexscan.";
constexpr const char* kUnsafeFolderText = "The file was not cleaned: other users may replace files in its folder.";
constexpr const char* kReinitialiseText =
    "Sophos signaled the scanner instance to re-initialise. Re-initialising SAVI.";

std::wstring FailureText(HRESULT code) {
  return Utf8ToWide(Win32ErrorText(kInitialisationFailed, static_cast<DWORD>(code)));
}

// The wide form of a name in the thread's code page (UTF-8); false when the
// name does not convert.
bool WideName(const char* name, std::wstring& out) {
  return name && TryUtf8ToWide(name, out) && out.find(L'\0') == std::wstring::npos;
}

std::string FormatLocalTime(std::time_t time, const char* format) {
  std::tm local{};
  if (!localtime_r(&time, &local)) return "";
  char text[129];
  size_t length = std::strftime(text, sizeof text, format, &local);
  return std::string(text, length);
}

class CMonikerLogger : public IMonikerInitObserver {
 public:
  explicit CMonikerLogger(Vexscan::IScannerLogger* logger) : m_logger(logger) {}
  void BeforeAttempt(const std::wstring& moniker) override {
    ScanLog(m_logger, kScanLogDetail, "Attempt InitialiseWithMoniker: %ls", moniker.c_str());
  }
  void BeforeReset(const std::wstring&, HRESULT) override {
    ScanLog(m_logger, kScanLogProgress, "InitialiseWithMoniker failed: Resetting moniker.");
  }

 private:
  Vexscan::IScannerLogger* m_logger;
};

}  // namespace

IClock& ScannerClock() {
  IClock* clock = g_clock.load();
  return clock ? *clock : SystemClock();
}

void SetScannerClock(IClock* clock) { g_clock = clock; }

// ---- Notification part -----------------------------------------------------

HRESULT CSweepNotifyPart::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_ISweepNotify) {
    AddRef();
    *object = static_cast<ISweepNotify*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT CSweepNotifyPart::OnFileFound(void*, REFIID, ISweepResult*) { return SAVI_S_NOTIFY_CONTINUE; }

HRESULT CSweepNotifyPart::OnVirusFound(void*, REFIID, ISweepResult* result) {
  m_owner.OnVirus(result);
  return SAVI_S_NOTIFY_ACKNOWLEDGED;
}

HRESULT CSweepNotifyPart::OnErrorFound(void*, REFIID, ISweepError* error) {
  m_owner.OnError(error);
  return SAVI_S_NOTIFY_ACKNOWLEDGED;
}

// ---- The scanner -----------------------------------------------------------

CSophosScanner::CSophosScanner() = default;

CSophosScanner::~CSophosScanner() { EndOfLife(); }

void CSophosScanner::EndOfLife() {
  m_moniker.Release();
  Shutdown();
}

Vexscan::HRESULT CSophosScanner::QueryInterface(const Vexscan::GUID& iid, void** object) {
  GUID asked{};
  static_assert(sizeof asked == sizeof iid);
  std::memcpy(&asked, &iid, sizeof asked);
  if (!(asked == IID_IUnknown) && !(asked == IID_ISweepNotify)) return kScannerNoInterface;
  if (!object) return E_POINTER;
  m_notify.AddRef();
  *object = static_cast<ISweepNotify*>(&m_notify);
  return S_OK;
}

bool CSophosScanner::SetLogger(Vexscan::IScannerLogger* logger) {
  bool accepted = CScannerBase::SetLogger(logger);
  // The settings log through the object's logger; a logger whose version was
  // refused is never called.
  if (accepted || !logger) m_settings.logger = logger;
  return accepted;
}

Vexscan::IScannerLogger* CSophosScanner::GetLogger() { return CScannerBase::GetLogger(); }

void CSophosScanner::AddToRegistry() {
  if (m_registered.exchange(true)) return;
  CScannerRegistry::Process().Add(this);
}

void CSophosScanner::RemoveFromRegistry() { CScannerRegistry::Process().Remove(this); }

void CSophosScanner::ResetScanState() {
  m_state = 0;
  m_virusName.clear();
  m_detail.clear();
}

std::int32_t CSophosScanner::DoInitialise(Vexscan::ScannerHostConfig*, Vexscan::ScannerInfo* info,
                                          Vexscan::CScannerString* errorText) {
  Vexscan::ScannerInfo scratch;
  Vexscan::ScannerInfo& out = info ? *info : scratch;
  Vexscan::CScannerString scratchError;
  Vexscan::CScannerString& error = errorText ? *errorText : scratchError;
  Vexscan::IScannerLogger* logger = GetLogger();

  for (Vexscan::CScannerString* text : {&out.productName, &out.vendorName, &out.vendorWebAddress, &out.reservedText,
                                        &out.installPath, &out.engineVersion, &out.virusDataVersion}) {
    text->Assign(nullptr);
  }
  out.started = out.reserved = out.installPathKnown = out.initialised = false;
  out.productName = "Vexgard";
  out.vendorName = "Sophos Plc";
  out.vendorWebAddress = kVendorWebAddress;
  out.started = true;
  ScanLog(logger, kScanLogProgress, "Preparing to initialise scanner");

  if (m_savi) {
    error = "Scanner has already been initialized";
    return -1;
  }
  try {
    std::wstring install;
    {
      CProductKeyReader key(logger);
      if (key.OpenError() == ERROR_ACCESS_DENIED) {
        // Installed, but not for this process's user.
        error = kRegistryDeniedText;
        return -1;
      }
      if (!key.ReadString(ProductKey::kInstallPath, kPathValueLimit, install) || install.empty()) {
        error = "Vexgard not installed properly - cannot determine install path.";
        return 1;
      }
    }
    m_installFolder = install;
    m_lockFolder = CombinePath(install, L"Temp");
    ScanLog(logger, kScanLogProgress, "Installpath: %ls", install.c_str());
    out.installPathKnown = true;
    out.installPath = install.c_str();
    out.initialised = true;

    // The store lock, shared: the service changes the store only while it
    // holds it alone. Another holder makes us wait, as long as a deployment
    // may take and no longer; any other failure (no such folder, no access)
    // ends the initialisation at once.
    CFileLock storeLock;
    std::wstring lockPath = CombinePath(install, L"lock");
    if (!storeLock.Lock(lockPath, FileLockMode::Shared, false, kStoreLockWaitMs, kStoreLockPollMs, ScannerClock())) {
      error = Win32ErrorText(kInitialisationFailed, GetLastError()).c_str();
      return -1;
    }

    std::wstring enginePath;
    {
      CProductKeyReader key(logger);
      if (!key.ReadString(ProductKey::kEnginePath, kPathValueLimit, enginePath) || enginePath.empty()) {
        ScanLog(logger, kScanLogProgress, kEnginePathMissing);
        error = kEnginePathMissing;
        return 1;
      }
    }
    std::wstring reason;
    if (BindWithRetries(out, reason)) return 0;
    error = "pSavi is null";
    return -1;
  } catch (const ExceptionBase& e) {
    error = Win32ErrorText(kInitialisationFailed, e.Code()).c_str();
    return -1;
  }
}

ComPtr<ISaviEngine> CSophosScanner::BindWithRetries(Vexscan::ScannerInfo& info, std::wstring& errorText) {
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    ComPtr<ISaviEngine> engine = GetSavi(info, errorText);
    if (engine) return engine;
  }
  return {};
}

ComPtr<ISaviEngine> CSophosScanner::GetSavi(Vexscan::ScannerInfo& info, std::wstring& errorText) {
  Vexscan::IScannerLogger* logger = GetLogger();
  CEngineLibrary& library = CEngineLibrary::Process();
  CScannerRegistry::Process().JoinUnloadAll(*this);

  std::int64_t now = ScannerClock().Now();
  if (m_savi && m_lastFullCheck + kFullCheckSeconds > now) {
    m_savi->RegisterNotification(IID_ISweepNotify, &m_notify, nullptr);
    return m_savi;
  }
  m_lastFullCheck = now;
  ScanLog(logger, kScanLogProgress, "GetSavi...");

  std::wstring enginePath;
  {
    CProductKeyReader key(logger);
    if (!key.ReadString(ProductKey::kEnginePath, kPathValueLimit, enginePath) || enginePath.empty()) {
      errorText = Utf8ToWide(kEnginePathMissing);
      ScanLog(logger, kScanLogProgress, kEnginePathMissing);
      return {};
    }
  }

  bool reload = false;
  if (m_savi) {
    EngineSettings current;
    current.logger = m_settings.logger;
    current.Load();
    if (current.IdentityDiffers(m_settings)) {
      ScanLog(logger, kScanLogProgress, "Registry configuration changed, restarting engine");
      reload = true;
    }
    current.LoadHashes();
    if (current.engineHash != m_settings.engineHash || current.ideHash != m_settings.ideHash) {
      ScanLog(logger, kScanLogProgress, "SAVI engine hash or ide hash updated, restarting engine");
      reload = true;
    }
  }

  std::wstring libraryPath = CombinePath(enginePath, L"savi.so");
  if (reload || library.Acquire(libraryPath, m_module) == CEngineLibrary::kReloadNeeded) {
    ScanLog(logger, kScanLogProgress, "Library needs to be unloaded.");
    CScannerRegistry::Process().UnloadAll(*this);
    library.Acquire(libraryPath, m_module);
  }

  if (m_module != 0 && !m_savi) {
    ScanLog(logger, kScanLogProgress, "Initialising SAVI.");
    ComPtr<ISaviEngine> created;
    CreateEngineObject(library.ClassObject(m_module), created);
    if (!created) {
      UnloadSavi();
      return {};
    }
    m_savi = created;

    if (!m_moniker.Take(m_lockFolder, kMonikerBase, kHighestMonikerSuffix)) {
      errorText = L"Initialization of SAVI failed.  Cannot create moniker.";
      UnloadSavi();
      return {};
    }
    const std::wstring& moniker = m_moniker.Name();
    CMonikerLogger observer(logger);
    HRESULT hr;
    try {
      hr = InitialiseWithMoniker(*m_savi.Get(), moniker, &observer);
    } catch (const ExceptionBase&) {
      // The stale state could not be deleted; the engine may still accept
      // the moniker now.
      observer.BeforeAttempt(moniker);
      hr = m_savi->InitialiseWithMoniker(moniker.c_str());
    }
    if (FAILED(hr)) {
      ScanLog(logger, kScanLogProgress, "InitialiseWithMoniker still fails with hr(0x%08x)\n",
              static_cast<unsigned>(hr));
      UnloadSavi();
      return {};
    }
    m_virusDataOld = hr == SAVI_S_DATA_OLD;

    wchar_t current[kPathBuffer] = {};
    DWORD length = 0;
    bool known = false;
    if (SUCCEEDED(m_savi->GetConfigValue(L"VirusDataDir", SAVI_TYPE_TEXT, kPathBuffer, current, &length)) &&
        length < kPathBuffer) {
      current[length] = L'\0';
      known = true;
      ScanLog(logger, kScanLogProgress, "Current engine path: %ls", current);
    }
    std::wstring engineFolder = libraryPath.substr(0, libraryPath.find_last_of(L"\\/"));
    if (!known || ::wcscasecmp(current, engineFolder.c_str()) != 0) {
      ScanLog(logger, kScanLogProgress, "New engine path: %ls", engineFolder.c_str());
      hr = m_savi->SetConfigValue(L"VirusDataDir", SAVI_TYPE_TEXT, engineFolder.c_str());
      if (FAILED(hr)) {
        UnloadSavi();
        errorText = FailureText(hr);
        return {};
      }
    }
    if (!ConfigureEngine(errorText) || !ReportVersion(info)) {
      UnloadSavi();
      return {};
    }
  }

  if (!m_savi) return {};
  m_savi->RegisterNotification(IID_ISweepNotify, &m_notify, nullptr);
  return m_savi;
}

bool CSophosScanner::ConfigureEngine(std::wstring& errorText) {
  Vexscan::IScannerLogger* logger = GetLogger();
  ScanLog(logger, kScanLogDetail, "Setting SAVI configuration options");
  m_settings.Load();
  m_settings.LogSettings();
  ScanLog(logger, kScanLogDetail, "Setting SAVI engine hash and ide hash");
  m_settings.LoadHashes();
  ScanLog(logger, kScanLogProgress, "SAVI engine hash: %ls, ide hash: %ls", m_settings.engineHash.c_str(),
          m_settings.ideHash.c_str());
  HRESULT lastFailure = S_OK;
  bool applied = m_settings.Apply(*m_savi.Get(), lastFailure);
  ScanLog(logger, kScanLogDetail, "Registering SAVI callback interface.");
  if (!applied) {
    errorText = FailureText(lastFailure);
    return false;
  }
  m_scanContext.Reset();
  if (!m_settings.mailContextEnabled) {
    ScanLog(logger, kScanLogProgress, "CXMail is disabled");
  } else if (FAILED(m_savi->QueryInterface(IID_IMailScanContext, m_scanContext.PutVoid())) || !m_scanContext) {
    m_scanContext.Reset();
    ScanLog(logger, kScanLogProgress, "CXMail ERROR: Unable to get interface for scan context\n");
  } else if (FAILED(m_scanContext->SetStringProperty(L"Genes/Extn/ProdVer", L"OEM:Email:1.0.0"))) {
    ScanLog(logger, kScanLogProgress, "CXMail ERROR: Unable to set string property for ProdVer context");
  } else {
    ScanLog(logger, kScanLogProgress, "CXMail is enabled");
  }
  return true;
}

bool CSophosScanner::ReportVersion(Vexscan::ScannerInfo& info) {
  std::uint64_t started = ScannerClock().TickCount();
  DWORD version = 0;
  DWORD threats = 0;
  wchar_t dataVersion[100] = {};
  SYSTEMTIME date{};
  HRESULT hr =
      m_savi->GetVirusEngineVersion(&version, dataVersion, 100, &date, &threats, nullptr, IID_IDataFileList, nullptr);
  if (FAILED(hr)) return false;
  dataVersion[99] = L'\0';
  std::string engineVersion = FormatString("%u.%u", version >> 16, version & 0xFFFFu);
  info.engineVersion = engineVersion.c_str();
  info.virusDataVersion = dataVersion;
  std::string released = FormatLocalTime(static_cast<std::time_t>(EngineDateToTime(date)), "%d %b %y %H:%M:%S");
  std::string dataText = WideToUtf8(dataVersion);
  ScanLog(GetLogger(), kScanLogProgress, "SAVI engine version: %s, ide: %s, #detectable: %d, vdata: %s, %dms",
          engineVersion.c_str(), dataText.c_str(), static_cast<int>(threats), released.c_str(),
          static_cast<int>(ScannerClock().TickCount() - started));
  return true;
}

HRESULT CSophosScanner::LogIdeDetails() {
  if (!m_savi) return E_UNEXPECTED;
  Vexscan::IScannerLogger* logger = GetLogger();
  wchar_t unused[100] = {};
  ComPtr<IDataFileList> list;
  HRESULT hr =
      m_savi->GetVirusEngineVersion(nullptr, unused, 100, nullptr, nullptr, nullptr, IID_IDataFileList, list.PutVoid());
  if (FAILED(hr) || !list) return FAILED(hr) ? hr : E_POINTER;
  int number = 0;
  for (;;) {
    IDataFileInfo* raw = nullptr;
    if (list->Next(1, &raw, nullptr) != S_OK || !raw) {
      if (raw) raw->Release();
      break;
    }
    ComPtr<IDataFileInfo> item = ComPtr<IDataFileInfo>::Adopt(raw);
    ScanLog(logger, kScanLogDetail, "SAVI IDE Details #%d", ++number);
    wchar_t name[100] = {};
    if (item->GetName(100, name, nullptr) == S_OK) {
      name[99] = L'\0';
      ScanLog(logger, kScanLogDetail, "IDE Name: %ls", name);
    }
    DWORD type = 0;
    if (item->GetType(&type) == S_OK) {
      const char* line = "IDE Type: unknown";
      switch (type) {
        case SAVI_DATA_TYPE_IDE: line = "IDE Type: SOPHOS_TYPE_IDE"; break;
        case SAVI_DATA_TYPE_UPD: line = "IDE Type: SOPHOS_TYPE_UPD"; break;
        case SAVI_DATA_TYPE_VDL: line = "IDE Type: SOPHOS_TYPE_VDL"; break;
        case SAVI_DATA_TYPE_MAIN: line = "IDE Type: SOPHOS_TYPE_MAIN_VIRUS_DATA"; break;
        case SAVI_DATA_TYPE_UNKNOWN: line = "IDE Type: SOPHOS_TYPE_UNKNOWN"; break;
        default: break;
      }
      ScanLog(logger, kScanLogDetail, line);
    }
    SYSTEMTIME date{};
    if (item->GetDate(&date) == S_OK) {
      std::wstring when = Utf8ToWide(FormatLocalTime(static_cast<std::time_t>(EngineDateToTime(date)), "%c"));
      ScanLog(logger, kScanLogDetail, "IDE Date: %ls", when.c_str());
    }
  }
  return S_OK;
}

void CSophosScanner::UnloadSavi() {
  m_scanContext.Reset();
  if (m_savi) {
    ScanLog(GetLogger(), kScanLogProgress, "Unloading SAVI library...");
    m_savi->Terminate();
    m_savi.Reset();
  }
  if (m_module != 0) CEngineLibrary::Process().Release(m_module);
}

std::int32_t CSophosScanner::DoTerminate(Vexscan::CScannerString*) {
  UnloadSavi();
  return 0;
}

void CSophosScanner::OnVirus(ISweepResult* result) {
  wchar_t name[kNameBuffer] = {};
  wchar_t description[kNameBuffer] = {};
  if (result) {
    result->GetVirusName(kNameBuffer, name, nullptr);
    result->GetDescription(kNameBuffer, description, nullptr);
  }
  name[kNameBuffer - 1] = description[kNameBuffer - 1] = L'\0';
  m_state = 1;
  m_virusName = name;
  m_detail = description;
  ScanLog(GetLogger(), kScanLogProgress, "Found virus '%ls'", name);
}

void CSophosScanner::OnError(ISweepError* error) {
  HRESULT code = E_UNEXPECTED;
  if (!error || FAILED(error->GetErrorCode(&code))) code = E_UNEXPECTED;
  switch (static_cast<DWORD>(code)) {
    case 0xA0040210: m_state = -1; m_detail = L"File could not be opened"; break;
    case 0xA0040212: m_state = 2; m_detail = L"File is encrypted"; break;
    case 0xA004021A: m_state = 3; m_detail = L"File is corrupt"; break;
    case 0xA0040225: m_state = 3; m_detail = L"Multipart or corrupt zip file"; break;
    default:
      m_state = -1;
      m_detail = Utf8ToWide(FormatString("Unknown error: 0x%08x", static_cast<unsigned>(code)));
      break;
  }
}

std::int32_t CSophosScanner::DoScanFile(const char* fileName, Vexscan::CScannerString* virusName,
                                        Vexscan::CScannerString* message) {
  Vexscan::IScannerLogger* logger = GetLogger();
  const char* shown = fileName ? fileName : "";
  ScanLog(logger, kScanLogProgress, "Preparing to scan file '%s'", shown);
  ResetScanState();
  Vexscan::ScannerInfo scratch;
  std::wstring reason;
  for (int reinitialised = 0;; ++reinitialised) {
    ComPtr<ISaviEngine> engine = BindWithRetries(scratch, reason);
    if (!engine) break;
    ScanLog(logger, kScanLogProgress, "Scanning file '%s'", shown);
    std::wstring wide;
    bool converted = WideName(fileName, wide);
    HRESULT hr = engine->SweepFile(converted ? wide.c_str() : nullptr, IID_ISweepResultList, nullptr);
    ScanLog(logger, kScanLogProgress, "Scan result %d 0x%08x", m_state, static_cast<unsigned>(hr));
    if (hr == SAVI_E_REINITIALISE) {
      // An engine that keeps asking gets no more than as many fresh
      // instances as a binding has attempts, then the scan fails.
      if (reinitialised + 1 >= kBindAttempts) {
        if (message) *message = FormatString("Unknown error: 0x%08x", static_cast<unsigned>(hr)).c_str();
        return -1;
      }
      ScanLog(logger, kScanLogProgress, kReinitialiseText);
      engine.Reset();
      UnloadSavi();
      continue;
    }
    if (m_state == 0 && m_virusDataOld) m_state = 4;
    if (message) *message = m_detail.c_str();
    if (virusName) *virusName = m_virusName.c_str();
    return m_state;
  }
  if (message) *message = (L"SaviPtr is null: " + m_detail).c_str();
  return -1;
}

std::int32_t CSophosScanner::DoScanAndCleanFile(const char* fileName, Vexscan::CScannerString* message) {
  Vexscan::IScannerLogger* logger = GetLogger();
  Vexscan::CScannerString scratchMessage;
  Vexscan::CScannerString& text = message ? *message : scratchMessage;
  const char* shown = fileName ? fileName : "";
  ScanLog(logger, kScanLogProgress, "Preparing to scan/clean file");

  // The copy is made and put back through descriptors of the file's folder:
  // nothing another user does there meanwhile can redirect it.
  std::wstring original;
  CSideCopy copy;
  SideCopyError copied = WideName(fileName, original) && !original.empty() ? copy.Make(WideToUtf8(original))
                                                                           : SideCopyError::kBadName;
  if (copied == SideCopyError::kUnsafeFolder) {
    ScanLog(logger, kScanLogCopyFailure, "Not cleaning '%s': other users may replace files in its folder", shown);
    text = kUnsafeFolderText;
    return -1;
  }
  if (copied != SideCopyError::kNone) {
    ScanLog(logger, kScanLogCopyFailure, "Failed to make a temporary copy of '%s'", shown);
    text = "Failed to make a temporary copy of the file.";
    return -1;
  }
  std::wstring temporary = Utf8ToWide(copy.CopyPath());

  ResetScanState();
  Vexscan::ScannerInfo scratch;
  std::wstring reason;
  std::int32_t result = 1;
  bool decided = false;
  for (int attempt = 0; attempt < kBindAttempts && !decided; ++attempt) {
    ComPtr<ISaviEngine> engine = BindWithRetries(scratch, reason);
    if (!engine) {
      text = FormatString("File could not be cleaned - 0x%08x.", 1u).c_str();
      result = 1;
      decided = true;
      break;
    }
    ScanLog(logger, kScanLogDetail, "Scanning file '%s'", shown);
    HRESULT hr = engine->SweepFile(temporary.c_str(), IID_ISweepResultList, nullptr);
    if (hr == SAVI_E_REINITIALISE) {
      ScanLog(logger, kScanLogProgress, kReinitialiseText);
      engine.Reset();
      UnloadSavi();
      continue;
    }
    if (hr == S_OK) {
      text = "No virus found.";
      result = 1;
    } else if (hr == SAVI_S_VIRUS_FOUND) {
      ScanLog(logger, kScanLogDetail, "Disinfecting file '%s'", shown);
      HRESULT cleaned = engine->DisinfectFile(temporary.c_str(), IID_ISweepResultList, nullptr);
      if (cleaned == SAVI_E_REINITIALISE) continue;
      text = m_detail.c_str();
      if (cleaned == S_OK) {
        if (copy.ReplaceOriginal()) {
          result = 0;
        } else {
          text = "File was cleaned but couldn't be replaced.";
          result = -1;
        }
      } else {
        text = FormatString("File could not be cleaned - 0x%08x.", static_cast<unsigned>(cleaned)).c_str();
        result = 1;
      }
    } else {
      text = FormatString("Unexpected scanner failure: 0x%08x", static_cast<unsigned>(hr)).c_str();
      result = -1;
    }
    decided = true;
  }
  if (!decided) {
    text = FormatString("Unexpected scanner failure: 0x%08x", static_cast<unsigned>(SAVI_E_REINITIALISE)).c_str();
    result = -1;
  }
  return result;  // the copy goes with `copy` unless it replaced the original
}

}  // namespace PalderSoftware
