#pragma once
// Virus data: the data files of one folder compiled into one libclamav
// engine. Compiled sets are shared, reference-counted, by every engine
// instance of the process that uses the same folder with the same files.
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/engine/SaviInterfaces.h"
#include "engine/SweepObjects.h"

struct cl_engine;

namespace SaviEngine {

struct ScanSettings;

// Files older than this are reported old, and so is an initialisation whose
// newest data is.
constexpr std::time_t kOldDataSeconds = 90 * 24 * 60 * 60;

// The identity of a folder's data files: names, sizes, times and inodes. Empty
// when the folder cannot be read.
std::string DataFingerprint(const std::string& folder);

// The release time (UTC) of the newest valid data file of a folder, from the
// headers alone; 0 when there is none.
std::time_t NewestRelease(const std::string& folder);

class CVirusData {
 public:
  ~CVirusData();
  CVirusData(const CVirusData&) = delete;
  CVirusData& operator=(const CVirusData&) = delete;

  const cl_engine* Engine() const { return m_engine; }
  const std::string& Folder() const { return m_folder; }
  const std::string& Fingerprint() const { return m_fingerprint; }
  // The sweep options this set was compiled for (SettingsKey): its cache of
  // clean verdicts holds only for sweeps with those options.
  const std::string& OptionsKey() const { return m_optionsKey; }
  DWORD SignatureCount() const { return m_signatures; }
  const std::wstring& Version() const { return m_version; }
  const SYSTEMTIME& Released() const { return m_released; }
  const std::vector<DataFileEntry>& Files() const { return m_files; }

  // Whether the folder's data files are no longer those this set was compiled
  // from. Cheap: a look at the folder itself, and at its files when the
  // folder changed or a second has passed since they were last compared.
  bool ChangedOnDisk() const;

  // The set compiled from the folder's files as they are now, for sweeps with
  // one set of options: shared when this process already holds it, compiled
  // otherwise. Null with a failure code when the folder cannot be read or
  // libclamav fails.
  static std::shared_ptr<const CVirusData> Acquire(const std::string& folder, const ScanSettings& settings,
                                                   HRESULT& hr);

 private:
  CVirusData() = default;
  static std::shared_ptr<const CVirusData> Compile(const std::string& folder, const ScanSettings& settings,
                                                   HRESULT& hr);

  cl_engine* m_engine = nullptr;
  std::string m_folder;
  std::string m_fingerprint;
  std::string m_optionsKey;
  DWORD m_signatures = 0;
  std::wstring m_version;
  SYSTEMTIME m_released{};
  std::vector<DataFileEntry> m_files;

  mutable std::mutex m_checkLock;
  mutable std::string m_checkedFolderStamp;
  mutable std::chrono::steady_clock::time_point m_checkedAt;
};

// Once per process, before any other libclamav call.
bool InitialiseScanLibrary();

}  // namespace SaviEngine
