// The engine object: initialisation under a moniker, configuration, the
// version query, sweeps and disinfection.
#include "engine/SaviEngine.h"

#include <clamav.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "common/text/StringConversion.h"
#include "engine/ComObject.h"
#include "engine/Disinfect.h"
#include "engine/EngineOptions.h"
#include "engine/MonikerState.h"
#include "engine/Scanner.h"
#include "engine/SweepObjects.h"
#include "engine/VirusData.h"

namespace SaviEngine {

namespace {

using PalderSoftware::ComPtr;
using PalderSoftware::Utf8ToWide;
using PalderSoftware::WideToUtf8;

// Message text sent with sweep errors; any code not listed gets the generic text.
const wchar_t* ErrorText(HRESULT code) {
  switch (code) {
    case SAVI_E_CANNOT_OPEN: return L"File could not be opened";
    case SAVI_E_ENCRYPTED: return L"File is encrypted";
    case SAVI_E_CORRUPT: return L"File is corrupt";
    case SAVI_E_ZIP_MULTIPART_OR_CORRUPT: return L"Multipart or corrupt zip file";
    case SAVI_E_SCAN_LIMITS: return L"File exceeds the scan limits";
    default: return L"The file could not be swept";
  }
}

// Only '/' separates; a path with no slash comes back whole, and one ending in '/' gives an empty
// name.
std::wstring BaseName(const std::wstring& path) {
  size_t slash = path.find_last_of(L'/');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::string Sha256OfFile(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  unsigned int length = 0;
  unsigned char* digest = cl_hash_file_fd(fd, "sha256", &length);
  // An empty string stands for a failed hash; the sandbox report then carries "sha256=" with
  // nothing after it.
  if (!digest) return "";
  std::string hex;
  char pair[3];
  // Two lowercase hex digits per byte: a 32-byte SHA-256 digest gives 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  std::free(digest);
  return hex;
}

// What one sweep needs from the instance, taken under its lock.
struct SweepSnapshot {
  std::shared_ptr<const CVirusData> data;
  ScanSettings settings;
  ComPtr<ISweepNotify> notify;
  void* notifyToken = nullptr;
  ComPtr<ISandboxNotify> sandbox;
  void* sandboxToken = nullptr;
  std::wstring product;
};

// The findings on one file, in the order the client hears of them.
struct Examination {
  ScanOutcome outcome;
  bool submitted = false;
  std::wstring sandboxReport;
};

// All state is guarded by m_lock. Apart from SetStringProperty and Terminate, each entry point
// checks m_initialised under the lock before touching m_options, so calls before
// InitialiseWithMoniker or after Terminate get SAVI_E_NOT_INITIALISED.
class CEngine final : public CEngineBase<CEngine> {
 public:
  HRESULT InitialiseWithMoniker(const wchar_t* moniker) override {
    // The moniker is checked and the scan library started before the lock is taken; a second call
    // on an initialised instance fails without touching the registry.
    if (!moniker || !IsValidMoniker(moniker)) return SAVI_E_BAD_MONIKER;
    if (!InitialiseScanLibrary()) return E_UNEXPECTED;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_initialised) return SAVI_E_ALREADY_INITIALISED;
    // The registry state is entered before the instance counts as initialised, so a refused
    // moniker leaves it uninitialised.
    HRESULT hr = EnterMonikerState(moniker, ReadEngineVersion().version);
    if (FAILED(hr)) return hr;
    std::string folder = LibraryFolder();
    m_options = std::make_unique<CEngineOptions>(Utf8ToWide(folder));
    // A product set before initialising is discarded here.
    m_product.clear();
    m_initialised = true;
    std::time_t newest = NewestRelease(folder);
    // The instance stays initialised even when the old-data status is returned; a newest release
    // of 0 never yields that status.
    return newest != 0 && std::time(nullptr) - newest > kOldDataSeconds ? SAVI_S_DATA_OLD : S_OK;
  }

  HRESULT RegisterNotification(REFIID iid, IUnknown* callback, void* token) override {
    ComPtr<ISweepNotify> notify;
    ComPtr<ISandboxNotify> sandbox;
    if (iid == IID_ISweepNotify) {
      // A null callback skips QueryInterface and leaves the pointer empty, so swapping it in below
      // unregisters that kind of callback.
      if (callback && FAILED(callback->QueryInterface(iid, notify.PutVoid()))) return E_NOINTERFACE;
    } else if (iid == IID_ISandboxNotify) {
      if (callback && FAILED(callback->QueryInterface(iid, sandbox.PutVoid()))) return E_NOINTERFACE;
    } else {
      return E_NOINTERFACE;
    }
    // The callbacks replaced are released after the lock is left: a release
    // may run the client's code, which may call this engine.
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_initialised) return SAVI_E_NOT_INITIALISED;
    if (iid == IID_ISweepNotify) {
      std::swap(m_notify, notify);
      m_notifyToken = token;
    } else {
      std::swap(m_sandbox, sandbox);
      m_sandboxToken = token;
    }
    return S_OK;
  }

  HRESULT GetVirusEngineVersion(DWORD* version, wchar_t* dataVersion, DWORD dataVersionLength,
                                SYSTEMTIME* releaseDate, DWORD* threatCount, DWORD* extendedVersion,
                                REFIID listIid, void** dataFiles) override {
    // Cleared first so the caller sees null on every failure return.
    if (dataFiles) *dataFiles = nullptr;
    if (dataFiles && !(listIid == IID_IDataFileList)) return E_NOINTERFACE;
    std::shared_ptr<const CVirusData> data;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (!m_initialised) return SAVI_E_NOT_INITIALISED;
      // Compiles data only when none is held; data already held is reported as it is, even if
      // options changed since it was compiled.
      HRESULT hr = EnsureData();
      if (FAILED(hr)) return hr;
      data = m_data;
    }
    if (dataVersion) {
      // If the version text does not fit, the call fails before any other output is written.
      HRESULT hr = CopyText(data->Version(), dataVersionLength, dataVersion, nullptr);
      if (FAILED(hr)) return hr;
    }
    EngineVersion engine = ReadEngineVersion();
    if (version) *version = engine.version;
    if (extendedVersion) *extendedVersion = engine.build;
    if (releaseDate) *releaseDate = data->Released();
    if (threatCount) *threatCount = data->SignatureCount();
    if (dataFiles) *dataFiles = NewDataFileList(data->Files());
    return S_OK;
  }

  HRESULT Terminate() override {
    ComPtr<ISweepNotify> notify;
    ComPtr<ISandboxNotify> sandbox;
    std::shared_ptr<const CVirusData> data;
    std::lock_guard<std::mutex> guard(m_lock);
    // The locals are declared before the guard, so the old callbacks and data are released after
    // the lock is left, for the reason RegisterNotification gives. A repeat call, or one before
    // initialising, just returns S_OK.
    std::swap(notify, m_notify);
    std::swap(sandbox, m_sandbox);
    std::swap(data, m_data);
    m_options.reset();
    m_initialised = false;
    return S_OK;
  }

  HRESULT LoadVirusData() override {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_initialised) return SAVI_E_NOT_INITIALISED;
    // Held data is kept as is; the next sweep recompiles if its settings key differs.
    return EnsureData();
  }

  HRESULT SetConfigValue(const wchar_t* name, DWORD type, const wchar_t* value) override {
    if (!name || !value) return E_POINTER;
    std::shared_ptr<const CVirusData> dropped;
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_initialised) return SAVI_E_NOT_INITIALISED;
    std::wstring before = m_options->Text(L"VirusDataDir");
    HRESULT hr = m_options->Set(name, type, value);
    // Only a change of folder drops the compiled data, and dropped, declared before the guard,
    // releases it after the lock is left; other option changes are caught by the key comparison in
    // EnsureData on the next sweep. A failed Set drops nothing.
    if (SUCCEEDED(hr) && m_options->Text(L"VirusDataDir") != before) std::swap(dropped, m_data);
    return hr;
  }

  HRESULT GetConfigValue(const wchar_t* name, DWORD type, DWORD bufferLength, wchar_t* buffer,
                         DWORD* valueLength) override {
    if (!name) return E_POINTER;
    std::wstring value;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (!m_initialised) return SAVI_E_NOT_INITIALISED;
      HRESULT hr = m_options->Get(name, type, value);
      if (FAILED(hr)) return hr;
    }
    // The copy into the caller's buffer runs outside the lock, from a local copy of the value.
    return CopyText(value, bufferLength, buffer, valueLength);
  }

  HRESULT SweepFile(const wchar_t* path, REFIID listIid, void** results) override {
    return Sweep(path, listIid, results, false);
  }

  HRESULT DisinfectFile(const wchar_t* path, REFIID listIid, void** results) override {
    return Sweep(path, listIid, results, true);
  }

  // The mail scan context's one property: the embedding product, as
  // "OEM:<kind>:<version>". The kind "Email" makes sweeps decode mail.
  HRESULT SetStringProperty(const wchar_t* name, const wchar_t* value) override {
    if (!name || !value) return E_POINTER;
    if (std::wstring(name) != L"Genes/Extn/ProdVer") return SAVI_E_UNKNOWN_OPTION;
    std::wstring text = value;
    size_t first = text.find(L':');
    // Example: "OEM:Email:2.1" has colons at 3 and 9 and passes; "OEM::2.1" fails because the kind
    // is empty (second == first + 1), and "OEM:Email:" fails because the version is empty. Text
    // after the second colon may hold more colons.
    size_t second = first == std::wstring::npos ? first : text.find(L':', first + 1);
    if (text.compare(0, 4, L"OEM:") != 0 || second == std::wstring::npos || second == first + 1 ||
        second + 1 == text.size())
      return SAVI_E_BAD_OPTION_VALUE;
    // No initialised engine is needed; the text stays until InitialiseWithMoniker clears it, and
    // Terminate leaves it in place.
    std::lock_guard<std::mutex> guard(m_lock);
    m_product = text;
    return S_OK;
  }

 private:

  // Under m_lock. The data compiled for the given sweep options, or for the
  // current ones when none are given and no data is held yet.
  HRESULT EnsureData(const ScanSettings* settings = nullptr) {
    // With no settings any held data is accepted; with settings, data compiled under a different
    // options key is replaced.
    if (m_data && (!settings || m_data->OptionsKey() == SettingsKey(*settings))) return S_OK;
    ScanSettings current = settings ? *settings : m_options->Sweep(MailContext());
    HRESULT hr = S_OK;
    auto data = CVirusData::Acquire(WideToUtf8(m_options->Text(L"VirusDataDir")), current, hr);
    // On failure m_data keeps its earlier value and hr carries the code Acquire set.
    if (!data) return hr;
    m_data = std::move(data);
    return S_OK;
  }

  // A case-sensitive prefix test: "OEM:email:1" is not a mail context.
  bool MailContext() const { return m_product.compare(0, 10, L"OEM:Email:") == 0; }

  HRESULT Sweep(const wchar_t* path, REFIID listIid, void** results, bool disinfect) {
    if (results) *results = nullptr;
    if (results && !(listIid == IID_ISweepResultList)) return E_NOINTERFACE;
    SweepSnapshot snapshot;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (!m_initialised) return SAVI_E_NOT_INITIALISED;
      // Worked out afresh for every sweep, so an option changed since the last sweep makes
      // EnsureData recompile here.
      snapshot.settings = m_options->Sweep(MailContext());
      HRESULT hr = EnsureData(&snapshot.settings);
      if (FAILED(hr)) return hr;
      snapshot.data = m_data;
      snapshot.notify = m_notify;
      snapshot.notifyToken = m_notifyToken;
      // The sandbox callback only takes part when CloudSandbox is on; otherwise snapshot.sandbox
      // stays empty and Examine submits nothing.
      if (m_options->Flag(L"CloudSandbox")) {
        snapshot.sandbox = m_sandbox;
        snapshot.sandboxToken = m_sandboxToken;
      }
      snapshot.product = m_product;
    }
    // The data this instance was initialised with has been replaced.
    if (snapshot.data->ChangedOnDisk()) return SAVI_E_REINITIALISE;

    // A null path becomes empty, which Examine reports as SAVI_E_CANNOT_OPEN.
    std::wstring wide = path ? path : L"";
    std::string narrow = WideToUtf8(wide);
    Examination exam;
    {
      // Sweeps of one instance on several threads at once: the others read from their descriptors.
      std::unique_lock<std::mutex> lent(m_bufferLock, std::try_to_lock);
      // Only the thread that wins the try-lock reads into m_buffer; a concurrent sweep passes
      // nullptr instead of waiting.
      Examine(narrow, snapshot, !disinfect, exam, lent.owns_lock() ? &m_buffer : nullptr);
    }
    const ScanOutcome& outcome = exam.outcome;

    // In a disinfection the client hears only open and limit errors: no file-found, virus-found or
    // overall-failure callback is sent.
    if (snapshot.notify) {
      if (!disinfect) {
        ComPtr<ISweepResult> found = ComPtr<ISweepResult>::Adopt(NewSweepResult(wide, L"", L""));
        snapshot.notify->OnFileFound(snapshot.notifyToken, IID_ISweepResult, found.Get());
      }
      for (HRESULT code : outcome.errors) {
        if (disinfect && code != SAVI_E_CANNOT_OPEN && code != SAVI_E_SCAN_LIMITS) continue;
        ComPtr<ISweepError> error = ComPtr<ISweepError>::Adopt(NewSweepError(wide, code, ErrorText(code)));
        snapshot.notify->OnErrorFound(snapshot.notifyToken, IID_ISweepError, error.Get());
      }
      if (outcome.failure != S_OK && !disinfect) {
        ComPtr<ISweepError> error =
            ComPtr<ISweepError>::Adopt(NewSweepError(wide, outcome.failure, ErrorText(outcome.failure)));
        snapshot.notify->OnErrorFound(snapshot.notifyToken, IID_ISweepError, error.Get());
      }
    }
    // Each detection reaches OnVirusFound while the vector still holds it, and afterwards is
    // either handed to the result list or released below.
    std::vector<ISweepResult*> detections;
    for (const std::string& name : outcome.viruses) {
      std::wstring virus = Utf8ToWide(name);
      // Example: for "/tmp/a.zip" and a virus named X, the text is "Virus 'X' found in 'a.zip'".
      detections.push_back(NewSweepResult(wide, virus, L"Virus '" + virus + L"' found in '" + BaseName(wide) + L"'"));
      if (snapshot.notify && !disinfect)
        snapshot.notify->OnVirusFound(snapshot.notifyToken, IID_ISweepResult, detections.back());
    }
    // exam.submitted is only set for a clean file in a sweep that is not a disinfection, so this
    // comes after every other notification of the sweep.
    if (exam.submitted && snapshot.sandbox)
      snapshot.sandbox->OnSandboxSubmission(snapshot.sandboxToken, wide.c_str(), exam.sandboxReport.c_str());
    if (results) {
      *results = NewSweepResultList(std::move(detections));
    } else {
      for (ISweepResult* detection : detections) detection->Release();
    }

    // When the open fails, Examine records SAVI_E_CANNOT_OPEN as the only error, so looking at the
    // front is enough.
    bool cannotOpen = !outcome.errors.empty() && outcome.errors.front() == SAVI_E_CANNOT_OPEN;
    if (disinfect) {
      if (cannotOpen) return SAVI_E_CANNOT_OPEN;
      bool limited = std::find(outcome.errors.begin(), outcome.errors.end(), SAVI_E_SCAN_LIMITS) != outcome.errors.end();
      // What was not looked at whole is neither clean nor cleaned.
      if (limited) return SAVI_E_NOT_DISINFECTABLE;
      // Nothing found means nothing to clean: the scan failure is returned, or S_OK for a clean
      // file.
      if (outcome.viruses.empty()) return outcome.failure;
      // Only an infected file whose first reported type is CL_TYPE_ZIP and that has neither
      // corruption error goes to DisinfectZip; any other infected file is reported as not
      // disinfectable.
      bool plainZip = !outcome.types.empty() && outcome.types.front() == "CL_TYPE_ZIP" &&
                      std::find(outcome.errors.begin(), outcome.errors.end(), SAVI_E_CORRUPT) == outcome.errors.end() &&
                      std::find(outcome.errors.begin(), outcome.errors.end(), SAVI_E_ZIP_MULTIPART_OR_CORRUPT) ==
                          outcome.errors.end();
      return plainZip ? DisinfectZip(*snapshot.data, narrow, snapshot.settings) : SAVI_E_NOT_DISINFECTABLE;
    }
    // Example: errors {SAVI_E_ENCRYPTED, SAVI_E_SCAN_LIMITS} with no virus and no failure return
    // SAVI_E_SCAN_LIMITS; a found virus outranks both.
    if (!outcome.viruses.empty()) return SAVI_S_VIRUS_FOUND;
    if (outcome.failure != S_OK) return outcome.failure;
    // A limit outranks the other errors: it says the verdict covers only part.
    if (std::find(outcome.errors.begin(), outcome.errors.end(), SAVI_E_SCAN_LIMITS) != outcome.errors.end())
      return SAVI_E_SCAN_LIMITS;
    return outcome.errors.empty() ? S_OK : outcome.errors.front();
  }

  static void Examine(const std::string& path, const SweepSnapshot& snapshot, bool mayReport, Examination& exam,
                      ScanBuffer* buffer) {
    ScanOutcome& outcome = exam.outcome;
    // O_NONBLOCK and O_NOCTTY keep the open from blocking on a FIFO or taking a terminal; the
    // fstat check then rejects anything but a regular file, closing what was opened.
    int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      if (fd >= 0) ::close(fd);
      outcome.errors.push_back(SAVI_E_CANNOT_OPEN);
      return;
    }
    HRESULT structure = CheckZipStructure(fd);
    // A zip structure problem is recorded, but the scan still runs over the file.
    if (structure != S_OK) outcome.errors.push_back(structure);
    ScanDescriptor(*snapshot.data, fd, path, snapshot.settings, outcome, buffer);
    // Any error, a zip structure one included, makes the file not clean, so it is never submitted.
    bool clean = outcome.viruses.empty() && outcome.errors.empty() && outcome.failure == S_OK;
    if (mayReport && clean && snapshot.sandbox) {
      // The first type IsSandboxType accepts is the one reported.
      auto type = std::find_if(outcome.types.begin(), outcome.types.end(), IsSandboxType);
      if (type != outcome.types.end()) {
        exam.submitted = true;
        // The report reads "sha256=<hex>; type=<type>; size=<bytes>; verdict=pending;
        // product=<product or ->", with the hash taken before the descriptor is closed.
        exam.sandboxReport = Utf8ToWide("sha256=" + Sha256OfFile(fd) + "; type=" + *type +
                                        "; size=" + std::to_string(info.st_size) + "; verdict=pending") +
                             L"; product=" + (snapshot.product.empty() ? L"-" : snapshot.product);
      }
    }
    ::close(fd);
  }

  std::mutex m_lock;
  bool m_initialised = false;
  // Null whenever the instance is not initialised.
  std::unique_ptr<CEngineOptions> m_options;
  std::shared_ptr<const CVirusData> m_data;
  ComPtr<ISweepNotify> m_notify;
  void* m_notifyToken = nullptr;
  ComPtr<ISandboxNotify> m_sandbox;
  void* m_sandboxToken = nullptr;
  std::wstring m_product;
  // Separate from m_lock so the scan itself runs without holding the instance lock.
  std::mutex m_bufferLock;
  ScanBuffer m_buffer;  // what this instance's sweeps read small files into
};

}  // namespace

ISaviEngine* NewEngine() { return new CEngine; }

}  // namespace SaviEngine
