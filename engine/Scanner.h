#pragma once
// One sweep of one open file through a compiled virus-data set, and the
// structure checks libclamav does not report.
#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "common/engine/SaviInterfaces.h"

struct cl_engine;

namespace SaviEngine {

class CVirusData;

struct ScanSettings {
  bool allMatches = false;  // report every detection, not only the first
  bool mail = false;        // decode mail messages and scan their parts
  bool ole2 = true;
  bool executables = true;
  bool pdf = true;
  bool html = true;
  // Container types (libclamav's names) whose content is not opened.
  std::vector<std::string> closedContainers;
  // The scan limits (docs/ENGINE.md); never 0, which libclamav reads as none.
  long long maxFileSize = 100ll << 20;
  long long maxScanSize = 400ll << 20;
  long long maxRecursion = 17;
  long long maxFiles = 10000;
  long long maxScanTimeMs = 120000;
};

// The options as one text: sweeps with equal keys may share verdicts.
std::string SettingsKey(const ScanSettings& settings);

struct ScanOutcome {
  std::vector<std::string> viruses;  // detection names, each once
  std::vector<HRESULT> errors;       // error-notification codes, each once
  std::vector<std::string> types;    // the type of every layer met
  HRESULT failure = S_OK;            // the scan itself failed
};

// Sets the per-scan callbacks on a new libclamav engine, before it compiles.
void InstallScanCallbacks(cl_engine* engine);

// One of libclamav's scan limits (a CL_ENGINE_* field) and its value.
struct ScanLimit {
  int field;  // a cl_engine_field
  long long value;
};
// The limits of the settings as libclamav's engine fields.
std::array<ScanLimit, 5> ScanLimits(const ScanSettings& settings);

// Memory lent to sweeps: a file of up to kMaxBufferedScan bytes is read
// into it whole and scanned from there, so that no scan maps fresh memory
// for its file (each new mapping costs every thread of the process a
// page-table flush as it fills). One sweep at a time uses a buffer; it keeps
// the size of the largest file it held.
constexpr size_t kMaxBufferedScan = 8u << 20;
using ScanBuffer = std::vector<unsigned char>;

// Sweeps an open regular file; with a buffer, a small file from memory.
void ScanDescriptor(const CVirusData& data, int fd, const std::string& name, const ScanSettings& settings,
                    ScanOutcome& outcome, ScanBuffer* buffer = nullptr);

// For a file that is a zip archive, or the last part of a split one: 0 when
// it is sound or not a zip at all, otherwise SAVI_E_CORRUPT or
// SAVI_E_ZIP_MULTIPART_OR_CORRUPT.
HRESULT CheckZipStructure(int fd);

// libzip converts DOS times through the C library's time-zone state, which
// is not safe to share between threads: every libzip open and close holds
// this lock.
std::mutex& LibzipLock();

// Whether a layer of this type is something a cloud sandbox would run.
bool IsSandboxType(const std::string& type);

}  // namespace SaviEngine
