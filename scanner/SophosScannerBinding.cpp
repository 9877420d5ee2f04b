// Binding the published engine: Initialise, the full check every 15 seconds
// with the reload it may call for, the moniker, the engine's configuration,
// the report of its version and data files, and unloading it.
#include <ctime>
#include <cwchar>

#include "common/base/ExceptionBase.h"
#include "common/engine/EngineDate.h"
#include "common/engine/SaviLoader.h"
#include "common/files/PathNames.h"
#include "common/platform/Clock.h"
#include "common/platform/ErrorText.h"
#include "common/platform/FileLock.h"
#include "common/platform/Win32Errors.h"
#include "common/registry/ProductKey.h"
#include "common/text/StringConversion.h"
#include "common/text/StringFormat.h"
#include "scanner/ProductKeyReader.h"
#include "scanner/ScannerLog.h"
#include "scanner/ScannerTexts.h"
#include "scanner/SophosScanner.h"

namespace PalderSoftware {

namespace {

// Base and highest suffix handed to m_moniker.Take; the same two values also fill the message for
// a sharing violation in MonikerFailure.
constexpr const wchar_t* kMonikerBase = L"VG";
constexpr int kHighestMonikerSuffix = 639;
// Poll interval for the store lock; with the 300000 ms limit below, a held lock is retried for up
// to five minutes.
constexpr DWORD kStoreLockPollMs = 20;
// The service holds the store lock at most this long for one deployment.
constexpr DWORD kStoreLockWaitMs = 300000;
// Size in wide characters of the VirusDataDir buffer; a reported length of 260 or more leaves the
// current value treated as unknown.
constexpr DWORD kPathBuffer = 260;

// Turns an engine HRESULT into the initialisation-failed text, reinterpreted as a DWORD for the
// error lookup and widened for errorText.
std::wstring FailureText(HRESULT code) {
  return Utf8ToWide(Win32ErrorText(ScannerTexts::kInitialisationFailed, static_cast<DWORD>(code)));
}

// Why no moniker could be taken in the lock folder, from the failure of the
// last name tried.
std::wstring MonikerFailure(const std::wstring& lockFolder, DWORD lastError) {
  std::string folder = WideToUtf8(lockFolder);
  std::string why;
  // File or path not found and access denied name the folder itself; a sharing violation on the
  // last name is reported as every name from the base up to the highest suffix being held.
  switch (lastError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: why = FormatString(ScannerTexts::kLockFolderMissing, folder.c_str()); break;
    case ERROR_ACCESS_DENIED: why = FormatString(ScannerTexts::kLockFolderDenied, folder.c_str()); break;
    case ERROR_SHARING_VIOLATION: {
      std::string base = WideToUtf8(kMonikerBase);
      why = FormatString(ScannerTexts::kMonikersTaken, base.c_str(), base.c_str(), kHighestMonikerSuffix);
      break;
    }
    default: why = SystemDescription(lastError); break;
  }
  return Utf8ToWide(std::string(ScannerTexts::kCannotCreateMoniker) + " " + why);
}

// Gives an empty string when localtime_r fails, and also when the result does not fit in 128
// characters, since strftime then returns 0.
std::string FormatLocalTime(std::time_t time, const char* format) {
  std::tm local{};
  if (!localtime_r(&time, &local)) return "";
  char text[129];
  size_t length = std::strftime(text, sizeof text, format, &local);
  return std::string(text, length);
}

// Observer for InitialiseWithMonikerLeniently: each name tried is logged at detail level and each
// reset at progress level, with the reset's HRESULT ignored. It lives on GetSavi's stack only for
// that call.
class CMonikerLogger : public IMonikerInitObserver {
 public:
  explicit CMonikerLogger(Vexscan::IScannerLogger* logger) : m_logger(logger) {}
  void BeforeAttempt(const std::wstring& moniker) override {
    ScanLog(m_logger, kScanLogDetail, ScannerTexts::kLogMonikerAttempt, moniker.c_str());
  }
  void BeforeReset(const std::wstring&, HRESULT) override {
    ScanLog(m_logger, kScanLogProgress, ScannerTexts::kLogMonikerReset);
  }

 private:
  Vexscan::IScannerLogger* m_logger;
};

}  // namespace

// Returns 0 once an engine is bound, 1 when the install path or engine path is missing or empty,
// and -1 for any other failure. A null info or errorText is replaced by a local object, so every
// write below is valid either way.
std::int32_t CSophosScanner::DoInitialise(Vexscan::ScannerHostConfig*, Vexscan::ScannerInfo* info,
                                          Vexscan::CScannerString* errorText) {
  Vexscan::ScannerInfo scratch;
  Vexscan::ScannerInfo& out = info ? *info : scratch;
  Vexscan::CScannerString scratchError;
  Vexscan::CScannerString& error = errorText ? *errorText : scratchError;
  Vexscan::IScannerLogger* logger = GetLogger();

  // All seven texts and all four flags are cleared first, so nothing from an earlier call
  // survives; started is set before any check can fail.
  for (Vexscan::CScannerString* text : {&out.productName, &out.vendorName, &out.vendorWebAddress, &out.reservedText,
                                        &out.installPath, &out.engineVersion, &out.virusDataVersion}) {
    text->Assign(nullptr);
  }
  out.started = out.reserved = out.installPathKnown = out.initialised = false;
  out.productName = ScannerTexts::kProductName;
  out.vendorName = ScannerTexts::kVendorName;
  out.vendorWebAddress = ScannerTexts::kVendorWebAddress;
  out.started = true;
  ScanLog(logger, kScanLogProgress, ScannerTexts::kLogPreparingInitialise);

  // A second Initialise on a bound scanner fails, but only after info has been reset above.
  if (m_savi) {
    error = ScannerTexts::kAlreadyInitialised;
    return -1;
  }
  try {
    std::wstring install;
    {
      CProductKeyReader key(logger);
      // Access denied is reported as -1 rather than 1: the key exists but cannot be read by this
      // user.
      if (key.OpenError() == ERROR_ACCESS_DENIED) {
        // Installed, but not for this process's user.
        error = ScannerTexts::kRegistryDenied;
        return -1;
      }
      if (!key.ReadString(ProductKey::kInstallPath, kPathValueLimit, install) || install.empty()) {
        error = ScannerTexts::kNotInstalled;
        return 1;
      }
    }
    m_installFolder = install;
    // m_lockFolder is where GetSavi takes its moniker, so GetSavi has a folder only after this
    // line has run.
    m_lockFolder = CombinePath(install, L"Temp");
    ScanLog(logger, kScanLogProgress, ScannerTexts::kLogInstallPath, install.c_str());
    out.installPathKnown = true;
    out.installPath = install.c_str();
    // initialised means the install folder is known, not that an engine is bound; it stays true
    // even when the lock or the binding below fails.
    out.initialised = true;

    // The store lock, shared: the service changes the store only while it
    // holds it alone. Another holder makes us wait, as long as a deployment
    // may take and no longer; any other failure (no such folder, no access)
    // ends the initialisation at once.
    CFileLock storeLock;
    std::wstring lockPath = CombinePath(install, L"lock");
    if (!storeLock.Lock(lockPath, FileLockMode::Shared, false, kStoreLockWaitMs, kStoreLockPollMs, ScannerClock())) {
      // GetLastError is read straight after Lock fails, before any other call can overwrite it.
      error = Win32ErrorText(ScannerTexts::kInitialisationFailed, GetLastError()).c_str();
      return -1;
    }

    std::wstring enginePath;
    {
      CProductKeyReader key(logger);
      // Checked here so that a missing engine path gives 1, as a missing install does; GetSavi
      // reads the same value again on each full check.
      if (!key.ReadString(ProductKey::kEnginePath, kPathValueLimit, enginePath) || enginePath.empty()) {
        ScanLog(logger, kScanLogProgress, ScannerTexts::kEnginePathMissing);
        error = ScannerTexts::kEnginePathMissing;
        return 1;
      }
    }
    std::wstring reason;
    // With a non-empty reason the text becomes the prefix, ": " and the reason; with an empty one,
    // only the prefix.
    if (BindWithRetries(out, reason)) return 0;
    std::string text = ScannerTexts::kNoEngineAtInitialise;
    if (!reason.empty()) text += ": " + WideToUtf8(reason);
    error = text.c_str();
    return -1;
  } catch (const ExceptionBase& e) {
    error = Win32ErrorText(ScannerTexts::kInitialisationFailed, e.Code()).c_str();
    return -1;
  }
}

// GetSavi is virtual, so the extended scanner's override runs here. errorText keeps the reason
// from the last failed attempt, and the failure is logged once, after every attempt has failed.
ComPtr<ISaviEngine> CSophosScanner::BindWithRetries(Vexscan::ScannerInfo& info, std::wstring& errorText) {
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    ComPtr<ISaviEngine> engine = GetSavi(info, errorText);
    if (engine) return engine;
  }
  ScanLog(GetLogger(), kScanLogProgress, ScannerTexts::kLogNoEngine, errorText.c_str());
  return {};
}

ComPtr<ISaviEngine> CSophosScanner::GetSavi(Vexscan::ScannerInfo& info, std::wstring& errorText) {
  Vexscan::IScannerLogger* logger = GetLogger();
  CEngineLibrary& library = CEngineLibrary::Process();
  CScannerRegistry::Process().JoinUnloadAll(*this);

  std::int64_t now = ScannerClock().Now();
  // Fast path: with an engine bound and the last full check less than kFullCheckSeconds ago, only
  // the sweep sink is registered again. If the interval is 15 and the last check was at 100, a
  // call at 110 passes (115 > 110) and a call at 115 does a full check.
  if (m_savi && m_lastFullCheck + kFullCheckSeconds > now) {
    m_savi->RegisterNotification(IID_ISweepNotify, &m_notify, nullptr);
    return m_savi;
  }
  // The time is stamped before any check, so when the path read below fails with an engine still
  // bound, calls inside the next interval take the fast path and return that engine.
  m_lastFullCheck = now;
  ScanLog(logger, kScanLogProgress, ScannerTexts::kLogGetSavi);

  std::wstring enginePath;
  {
    CProductKeyReader key(logger);
    if (!key.ReadString(ProductKey::kEnginePath, kPathValueLimit, enginePath) || enginePath.empty()) {
      ScanLog(logger, kScanLogProgress, ScannerTexts::kEnginePathMissing);
      // The registry-denied text is chosen when the key could not be opened for lack of access;
      // any other failure reads as a missing engine path.
      errorText = Utf8ToWide(key.OpenError() == ERROR_ACCESS_DENIED ? ScannerTexts::kRegistryDenied
                                                                     : ScannerTexts::kEnginePathMissing);
      return {};
    }
  }

  bool reload = false;
  if (m_savi) {
    // Fresh settings are loaded with the bound engine's logger and compared with m_settings, the
    // values ConfigureEngine applied; a change of identity or of either hash forces a reload.
    EngineSettings current;
    current.logger = m_settings.logger;
    current.Load();
    if (current.IdentityDiffers(m_settings)) {
      ScanLog(logger, kScanLogProgress, ScannerTexts::kLogIdentityChanged);
      reload = true;
    }
    current.LoadHashes();
    if (current.engineHash != m_settings.engineHash || current.ideHash != m_settings.ideHash) {
      ScanLog(logger, kScanLogProgress, ScannerTexts::kLogHashChanged);
      reload = true;
    }
  }

  std::wstring libraryPath = CombinePath(enginePath, L"savi.so");
  // When reload is set, the first Acquire is skipped by short-circuiting. Either way, every
  // scanner in the process unloads before the library is acquired again.
  if (reload || library.Acquire(libraryPath, m_module) == CEngineLibrary::kReloadNeeded) {
    ScanLog(logger, kScanLogProgress, ScannerTexts::kLogLibraryUnload);
    CScannerRegistry::Process().UnloadAll(*this);
    library.Acquire(libraryPath, m_module);
  }

  // The engine is created only with a module loaded and none bound; every failure inside this
  // block returns after UnloadSavi, so the check after it sees no engine only when no module was
  // loaded.
  if (m_module != 0 && !m_savi) {
    ScanLog(logger, kScanLogProgress, ScannerTexts::kLogInitialisingSavi);
    ComPtr<ISaviEngine> created;
    HRESULT made = CreateEngineObject(library.ClassObject(m_module), created);
    if (!created) {
      errorText = Utf8ToWide(FormatString(ScannerTexts::kNoEngineObject, WideToUtf8(libraryPath).c_str(),
                                          static_cast<unsigned>(FAILED(made) ? made : E_POINTER)));
      UnloadSavi();
      return {};
    }
    // m_savi is set before the moniker is taken, so each later failure's UnloadSavi also
    // terminates this new engine.
    m_savi = created;

    if (!m_moniker.Take(m_lockFolder, kMonikerBase, kHighestMonikerSuffix)) {
      errorText = MonikerFailure(m_lockFolder, GetLastError());
      UnloadSavi();
      return {};
    }
    const std::wstring& moniker = m_moniker.Name();
    CMonikerLogger observer(logger);
    HRESULT hr = InitialiseWithMonikerLeniently(*m_savi.Get(), moniker, &observer);
    if (FAILED(hr)) {
      ScanLog(logger, kScanLogProgress, ScannerTexts::kLogMonikerFails, static_cast<unsigned>(hr));
      errorText = Utf8ToWide(
          FormatString(ScannerTexts::kMonikerRefused, WideToUtf8(moniker).c_str(), static_cast<unsigned>(hr)));
      UnloadSavi();
      return {};
    }
    // A success that reports old virus data is kept, so DoScanFile can turn a clean verdict (0)
    // into 4.
    m_virusDataOld = hr == SAVI_S_DATA_OLD;

    wchar_t current[kPathBuffer] = {};
    DWORD length = 0;
    bool known = false;
    if (SUCCEEDED(m_savi->GetConfigValue(L"VirusDataDir", SAVI_TYPE_TEXT, kPathBuffer, current, &length)) &&
        length < kPathBuffer) {
      current[length] = L'\0';
      known = true;
      ScanLog(logger, kScanLogProgress, ScannerTexts::kLogCurrentEnginePath, current);
    }
    // Everything before the last slash or backslash: "a/b/savi.so" gives "a/b".
    std::wstring engineFolder = libraryPath.substr(0, libraryPath.find_last_of(L"\\/"));
    // Compared without regard to case, so the data folder is only set when it is unknown or
    // differs.
    if (!known || ::wcscasecmp(current, engineFolder.c_str()) != 0) {
      ScanLog(logger, kScanLogProgress, ScannerTexts::kLogNewEnginePath, engineFolder.c_str());
      hr = m_savi->SetConfigValue(L"VirusDataDir", SAVI_TYPE_TEXT, engineFolder.c_str());
      if (FAILED(hr)) {
        UnloadSavi();
        errorText = FailureText(hr);
        return {};
      }
    }
    // Settings are applied before the version is read; errorText comes from whichever step failed
    // first.
    if (!ConfigureEngine(errorText) || !ReportVersion(info, errorText)) {
      UnloadSavi();
      return {};
    }
  }

  if (!m_savi) {
    if (m_module == 0) {
      errorText = Utf8ToWide(FormatString(ScannerTexts::kLibraryNotLoaded, WideToUtf8(libraryPath).c_str(),
                                          library.LoadError().c_str()));
    }
    return {};
  }
  // Every successful return registers m_notify again, on both the fast and the full path.
  m_savi->RegisterNotification(IID_ISweepNotify, &m_notify, nullptr);
  return m_savi;
}

// The settings loaded here become the baseline that GetSavi compares against on each full check.
// Only a failed Apply fails the call; every mail-context outcome is just logged.
bool CSophosScanner::ConfigureEngine(std::wstring& errorText) {
  Vexscan::IScannerLogger* logger = GetLogger();
  ScanLog(logger, kScanLogDetail, ScannerTexts::kLogSettingOptions);
  m_settings.Load();
  m_settings.LogSettings();
  ScanLog(logger, kScanLogDetail, ScannerTexts::kLogSettingHashes);
  m_settings.LoadHashes();
  ScanLog(logger, kScanLogProgress, ScannerTexts::kLogHashes, m_settings.engineHash.c_str(),
          m_settings.ideHash.c_str());
  HRESULT lastFailure = S_OK;
  bool applied = m_settings.Apply(*m_savi.Get(), lastFailure);
  ScanLog(logger, kScanLogDetail, ScannerTexts::kLogRegisteringCallback);
  if (!applied) {
    errorText = FailureText(lastFailure);
    return false;
  }
  // Cleared before the query so an interface from an earlier engine is never kept.
  m_scanContext.Reset();
  if (!m_settings.mailContextEnabled) {
    ScanLog(logger, kScanLogProgress, ScannerTexts::kLogMailDisabled);
  } else if (FAILED(m_savi->QueryInterface(IID_IMailScanContext, m_scanContext.PutVoid())) || !m_scanContext) {
    m_scanContext.Reset();
    ScanLog(logger, kScanLogProgress, ScannerTexts::kLogMailNoInterface);
  } else if (FAILED(m_scanContext->SetStringProperty(L"Genes/Extn/ProdVer", L"OEM:Email:1.0.0"))) {
    ScanLog(logger, kScanLogProgress, ScannerTexts::kLogMailNoProperty);
  } else {
    ScanLog(logger, kScanLogProgress, ScannerTexts::kLogMailEnabled);
  }
  return true;
}

bool CSophosScanner::ReportVersion(Vexscan::ScannerInfo& info, std::wstring& errorText) {
  std::uint64_t started = ScannerClock().TickCount();
  DWORD version = 0;
  DWORD threats = 0;
  wchar_t dataVersion[100] = {};
  SYSTEMTIME date{};
  HRESULT hr =
      m_savi->GetVirusEngineVersion(&version, dataVersion, 100, &date, &threats, nullptr, IID_IDataFileList, nullptr);
  if (FAILED(hr)) {
    errorText = Utf8ToWide(FormatString(ScannerTexts::kVersionQueryFailed, static_cast<unsigned>(hr)));
    return false;
  }
  dataVersion[99] = L'\0';
  // The high 16 bits are the major and the low 16 the minor: 0x00030052 gives "3.82".
  std::string engineVersion = FormatString("%u.%u", version >> 16, version & 0xFFFFu);
  info.engineVersion = engineVersion.c_str();
  info.virusDataVersion = dataVersion;
  // The release date becomes local time text, which is empty if either conversion fails.
  std::string released = FormatLocalTime(static_cast<std::time_t>(EngineDateToTime(date)), "%d %b %y %H:%M:%S");
  std::string dataText = WideToUtf8(dataVersion);
  ScanLog(GetLogger(), kScanLogProgress, ScannerTexts::kLogEngineVersion,
          engineVersion.c_str(), dataText.c_str(), static_cast<int>(threats), released.c_str(),
          static_cast<int>(ScannerClock().TickCount() - started));
  return true;
}

// Walks the data file list one item at a time, numbering from 1, and stops at the first Next that
// returns anything but S_OK or gives no item. Adopt takes over the reference that Next handed out.
// Name, type and date are each logged only when their getter returns exactly S_OK.
HRESULT CSophosScanner::LogIdeDetails() {
  if (!m_savi) return E_UNEXPECTED;
  Vexscan::IScannerLogger* logger = GetLogger();
  wchar_t unused[100] = {};
  ComPtr<IDataFileList> list;
  HRESULT hr =
      m_savi->GetVirusEngineVersion(nullptr, unused, 100, nullptr, nullptr, nullptr, IID_IDataFileList, list.PutVoid());
  // A success without a list is reported as E_POINTER.
  if (FAILED(hr) || !list) return FAILED(hr) ? hr : E_POINTER;
  int number = 0;
  for (;;) {
    IDataFileInfo* raw = nullptr;
    if (list->Next(1, &raw, nullptr) != S_OK || !raw) {
      if (raw) raw->Release();
      break;
    }
    ComPtr<IDataFileInfo> item = ComPtr<IDataFileInfo>::Adopt(raw);
    ScanLog(logger, kScanLogDetail, ScannerTexts::kLogIdeDetails, ++number);
    wchar_t name[100] = {};
    if (item->GetName(100, name, nullptr) == S_OK) {
      name[99] = L'\0';
      ScanLog(logger, kScanLogDetail, ScannerTexts::kLogIdeName, name);
    }
    DWORD type = 0;
    if (item->GetType(&type) == S_OK) {
      const char* line = ScannerTexts::kLogIdeTypeOther;
      switch (type) {
        case SAVI_DATA_TYPE_IDE: line = ScannerTexts::kLogIdeTypeIde; break;
        case SAVI_DATA_TYPE_UPD: line = ScannerTexts::kLogIdeTypeUpd; break;
        case SAVI_DATA_TYPE_VDL: line = ScannerTexts::kLogIdeTypeVdl; break;
        case SAVI_DATA_TYPE_MAIN: line = ScannerTexts::kLogIdeTypeMain; break;
        case SAVI_DATA_TYPE_UNKNOWN: line = ScannerTexts::kLogIdeTypeUnknown; break;
        default: break;
      }
      ScanLog(logger, kScanLogDetail, line);
    }
    SYSTEMTIME date{};
    if (item->GetDate(&date) == S_OK) {
      std::wstring when = Utf8ToWide(FormatLocalTime(static_cast<std::time_t>(EngineDateToTime(date)), "%c"));
      ScanLog(logger, kScanLogDetail, ScannerTexts::kLogIdeDate, when.c_str());
    }
  }
  return S_OK;
}

void CSophosScanner::UnloadSavi() {
  // The mail context is dropped before the engine it was queried from, and the module is released
  // last, even when no engine was bound.
  m_scanContext.Reset();
  if (m_savi) {
    ScanLog(GetLogger(), kScanLogProgress, ScannerTexts::kLogUnloading);
    m_savi->Terminate();
    m_savi.Reset();
  }
  if (m_module != 0) CEngineLibrary::Process().Release(m_module);
}

}  // namespace PalderSoftware
