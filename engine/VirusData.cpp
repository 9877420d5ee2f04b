#include "engine/VirusData.h"

#include <clamav.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "common/text/StringConversion.h"
#include "engine/IdeFile.h"
#include "engine/Scanner.h"

namespace SaviEngine {

namespace {

struct FolderEntry {
  std::string name;
  struct stat info;
};

// The data files of a folder in name order; nothing when it cannot be read.
std::optional<std::vector<FolderEntry>> ListDataFiles(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::vector<FolderEntry> entries;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (!IsDataFileName(name)) continue;
    FolderEntry item{name, {}};
    if (::stat((folder + "/" + name).c_str(), &item.info) != 0) {
      item.info = {};  // listed; reading it will fail
    } else if (!S_ISREG(item.info.st_mode)) {
      continue;
    }
    entries.push_back(std::move(item));
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

std::string FingerprintOf(const std::vector<FolderEntry>& entries) {
  std::string print = "data:";
  for (const FolderEntry& e : entries) {
    const struct stat& s = e.info;
    print += e.name + "|" + std::to_string(s.st_size) + "|" + std::to_string(s.st_ino) + "|" +
             std::to_string(s.st_mtim.tv_sec) + "." + std::to_string(s.st_mtim.tv_nsec) + "|" +
             std::to_string(s.st_ctim.tv_sec) + "." + std::to_string(s.st_ctim.tv_nsec) + "\n";
  }
  return print;
}

// The folder's own identity and times: they change when a file is added,
// removed or renamed in it.
std::string FolderStamp(const std::string& folder) {
  struct stat info;
  if (::stat(folder.c_str(), &info) != 0) return "";
  return std::to_string(info.st_ino) + "|" + std::to_string(info.st_mtim.tv_sec) + "." +
         std::to_string(info.st_mtim.tv_nsec) + "|" + std::to_string(info.st_ctim.tv_sec) + "." +
         std::to_string(info.st_ctim.tv_nsec);
}

// The first 4 KiB, which hold a data file's header.
bool ReadHead(const std::string& path, std::string& head) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  head.resize(4096);
  ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  if (got < 0) return false;
  head.resize(static_cast<size_t>(got));
  return true;
}

// Writes a data file's sections as libclamav database files as its lines
// are read (one file per section, named by the prefix, the section's number
// and its format), through one small buffer each.
class CSectionFiles final : public IIdeSink {
 public:
  explicit CSectionFiles(std::string prefix) : m_prefix(std::move(prefix)) {}
  ~CSectionFiles() {
    for (Output& out : m_outputs)
      if (out.fd >= 0) ::close(out.fd);
  }
  CSectionFiles(const CSectionFiles&) = delete;
  CSectionFiles& operator=(const CSectionFiles&) = delete;

  bool Add(size_t section, const std::string& format, std::string_view line) override {
    if (section >= m_outputs.size()) m_outputs.resize(section + 1);
    Output& out = m_outputs[section];
    if (out.path.empty()) {
      out.path = m_prefix + "s" + std::to_string(section) + "." + format;
      out.fd = ::open(out.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (out.fd < 0) return false;
      out.buffer.reserve(kBuffer);
    }
    out.buffer.append(line);
    out.buffer.push_back('\n');
    return out.buffer.size() < kBuffer || Flush(out);
  }

  // Writes what is buffered and closes the files; their paths in section order.
  bool Finish(std::vector<std::string>& paths) {
    bool ok = true;
    for (Output& out : m_outputs) {
      if (out.fd < 0) continue;
      ok = Flush(out) && ok;
      ok = ::close(out.fd) == 0 && ok;
      out.fd = -1;
      paths.push_back(out.path);
    }
    return ok;
  }

 private:
  static constexpr size_t kBuffer = 256 * 1024;
  struct Output {
    std::string path;
    int fd = -1;
    std::string buffer;
  };

  static bool Flush(Output& out) {
    size_t done = 0;
    while (done < out.buffer.size()) {
      ssize_t put = ::write(out.fd, out.buffer.data() + done, out.buffer.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += static_cast<size_t>(put);
    }
    out.buffer.clear();
    return true;
  }

  std::string m_prefix;
  std::vector<Output> m_outputs;
};

// One data file on its way into a compiled set.
struct Candidate {
  size_t entry;                     // index into the file list
  IdeFile ide;
  std::vector<std::string> dbFiles;  // its sections, written out for libclamav
  bool valid = true;
};

// A private folder for the sections, removed with the object.
class CScratchFolder {
 public:
  CScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vexgard-savi-XXXXXX";
    if (::mkdtemp(pattern.data())) m_path = pattern;
  }
  ~CScratchFolder() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

cl_engine* NewScanEngine(const ScanSettings& settings) {
  cl_engine* engine = cl_engine_new();
  if (!engine) return nullptr;
  // libclamav's cache of clean verdicts stays on: a compiled set serves one
  // set of sweep options only (CVirusData::Acquire), and a change of data is
  // a new set, so no verdict outlives the data or the options it was made
  // under.
  // The limits a gateway's traffic is swept under (docs/ENGINE.md); content
  // past any of them is answered SAVI_E_SCAN_LIMITS, never clean.
  for (const ScanLimit& limit : ScanLimits(settings))
    cl_engine_set_num(engine, static_cast<cl_engine_field>(limit.field), limit.value);
  InstallScanCallbacks(engine);
  return engine;
}

// Loads the candidates still valid into a fresh engine; the index of the
// candidate that failed to load, or -1 when all loaded.
long LoadCandidates(cl_engine* engine, std::vector<Candidate>& candidates, unsigned& signatures) {
  signatures = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!candidates[i].valid) continue;
    for (const std::string& db : candidates[i].dbFiles)
      if (cl_load(db.c_str(), engine, &signatures, CL_DB_STDOPT) != CL_SUCCESS) return static_cast<long>(i);
  }
  return -1;
}

bool CompilesAlone(Candidate& candidate, const ScanSettings& settings) {
  cl_engine* engine = NewScanEngine(settings);
  if (!engine) return false;
  unsigned signatures = 0;
  bool ok = true;
  for (const std::string& db : candidate.dbFiles)
    ok = ok && cl_load(db.c_str(), engine, &signatures, CL_DB_STDOPT) == CL_SUCCESS;
  ok = ok && cl_engine_compile(engine) == CL_SUCCESS;
  cl_engine_free(engine);
  return ok;
}

std::mutex g_cacheLock;
// Compiled sets by folder, data fingerprint and sweep options.
std::map<std::tuple<std::string, std::string, std::string>, std::weak_ptr<const CVirusData>> g_cache;

}  // namespace

bool InitialiseScanLibrary() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    // libclamav writes its warnings to the host's stderr otherwise.
    cl_set_clcb_msg([](enum cl_msg, const char*, const char*, void*) {});
    ok = cl_init(CL_INIT_DEFAULT) == CL_SUCCESS;
  });
  return ok;
}

std::string DataFingerprint(const std::string& folder) {
  auto entries = ListDataFiles(folder);
  return entries ? FingerprintOf(*entries) : std::string();
}

std::time_t NewestRelease(const std::string& folder) {
  std::time_t newest = 0;
  auto entries = ListDataFiles(folder);
  if (!entries) return 0;
  for (const FolderEntry& e : *entries) {
    std::string head, reason;
    IdeFile ide;
    if (ReadHead(folder + "/" + e.name, head) && ParseIdeHeader(head, ide, reason))
      newest = std::max(newest, ide.releasedUtc);
  }
  return newest;
}

CVirusData::~CVirusData() {
  if (m_engine) cl_engine_free(m_engine);
}

bool CVirusData::ChangedOnDisk() const {
  std::lock_guard<std::mutex> guard(m_checkLock);
  std::string stamp = FolderStamp(m_folder);
  auto now = std::chrono::steady_clock::now();
  if (!stamp.empty() && stamp == m_checkedFolderStamp && now - m_checkedAt < std::chrono::seconds(1)) return false;
  if (DataFingerprint(m_folder) != m_fingerprint) return true;
  m_checkedFolderStamp = stamp;
  m_checkedAt = now;
  return false;
}

std::shared_ptr<const CVirusData> CVirusData::Acquire(const std::string& folder, const ScanSettings& settings,
                                                     HRESULT& hr) {
  std::string optionsKey = SettingsKey(settings);
  char resolved[PATH_MAX];
  if (!::realpath(folder.c_str(), resolved)) {
    hr = SAVI_E_DATA_NOT_LOADED;
    return nullptr;
  }
  std::string canonical = resolved;
  std::lock_guard<std::mutex> guard(g_cacheLock);
  for (auto it = g_cache.begin(); it != g_cache.end();) it = it->second.expired() ? g_cache.erase(it) : std::next(it);
  std::string print = DataFingerprint(canonical);
  auto found = g_cache.find({canonical, print, optionsKey});
  if (found != g_cache.end()) {
    if (auto shared = found->second.lock()) {
      hr = S_OK;
      return shared;
    }
  }
  auto compiled = Compile(canonical, settings, hr);
  if (compiled) g_cache[{canonical, compiled->Fingerprint(), optionsKey}] = compiled;
  return compiled;
}

std::shared_ptr<const CVirusData> CVirusData::Compile(const std::string& folder, const ScanSettings& settings,
                                                     HRESULT& hr) {
  hr = SAVI_E_DATA_NOT_LOADED;
  if (!InitialiseScanLibrary()) return nullptr;
  std::shared_ptr<CVirusData> data(new CVirusData);
  data->m_folder = folder;
  data->m_optionsKey = SettingsKey(settings);

  // Read every file; start again (up to three times) when the folder changed
  // meanwhile, so that the fingerprint describes what was read.
  // Each file is read a block at a time and its sections written out to the
  // scratch folder as they come: the text of the data is never held in
  // memory, neither while it is read nor while libclamav builds its own
  // tables from it.
  std::vector<Candidate> candidates;
  std::optional<CScratchFolder> scratch;
  for (int attempt = 0; attempt < 3; ++attempt) {
    scratch.emplace();
    if (scratch->Path().empty()) return nullptr;
    data->m_checkedFolderStamp = FolderStamp(folder);
    data->m_checkedAt = std::chrono::steady_clock::now();
    auto entries = ListDataFiles(folder);
    if (!entries) return nullptr;
    data->m_fingerprint = FingerprintOf(*entries);
    data->m_files.clear();
    candidates.clear();
    for (const FolderEntry& e : *entries) {
      DataFileEntry entry;
      entry.name = PalderSoftware::Utf8ToWide(e.name);
      entry.date = NoDate();
      std::string reason;
      Candidate candidate{data->m_files.size(), {}, {}, true};
      CSectionFiles sections(scratch->Path() + "/f" + std::to_string(candidate.entry));
      int fd = ::open((folder + "/" + e.name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      IdeRead read = fd < 0 ? IdeRead::kReadFailed : ReadIdeFile(fd, candidate.ide, sections, reason);
      if (fd >= 0) ::close(fd);
      if (read == IdeRead::kSinkFailed || (read == IdeRead::kValid && !sections.Finish(candidate.dbFiles)))
        return nullptr;  // the scratch folder cannot be written
      if (read == IdeRead::kReadFailed) {
        entry.state = SAVI_DATA_STATE_FAILED;
      } else if (read == IdeRead::kInvalid) {
        entry.state = SAVI_DATA_STATE_INVALID_FORMAT;
      } else {
        entry.type = candidate.ide.type;
        entry.date = candidate.ide.released;
        entry.state = SAVI_DATA_STATE_SUCCESS;
        candidates.push_back(std::move(candidate));
      }
      data->m_files.push_back(std::move(entry));
    }
    if (DataFingerprint(folder) == data->m_fingerprint) break;
  }

  auto invalidate = [&](Candidate& candidate) {
    candidate.valid = false;
    data->m_files[candidate.entry].state = SAVI_DATA_STATE_INVALID_FORMAT;
  };
  unsigned signatures = 0;
  for (;;) {
    cl_engine* engine = NewScanEngine(settings);
    if (!engine) return nullptr;
    long failed = LoadCandidates(engine, candidates, signatures);
    if (failed >= 0) {
      cl_engine_free(engine);
      invalidate(candidates[static_cast<size_t>(failed)]);
      continue;
    }
    if (cl_engine_compile(engine) == CL_SUCCESS) {
      data->m_engine = engine;
      break;
    }
    // Every file loaded but the whole does not compile: find the culprits.
    cl_engine_free(engine);
    bool found = false;
    for (Candidate& candidate : candidates) {
      if (candidate.valid && !CompilesAlone(candidate, settings)) {
        invalidate(candidate);
        found = true;
      }
    }
    if (!found) return nullptr;
  }
  data->m_signatures = signatures;

  // The data set's date is its newest valid file's; its version the newest
  // version any valid file states.
  std::time_t now = std::time(nullptr);
  const Candidate* newest = nullptr;
  const Candidate* newestVersioned = nullptr;
  for (const Candidate& candidate : candidates) {
    if (!candidate.valid) continue;
    if (now - candidate.ide.releasedUtc > kOldDataSeconds)
      data->m_files[candidate.entry].state = SAVI_DATA_STATE_OLD;
    if (!newest || candidate.ide.releasedUtc >= newest->ide.releasedUtc) newest = &candidate;
    if (!candidate.ide.version.empty() &&
        (!newestVersioned || candidate.ide.releasedUtc >= newestVersioned->ide.releasedUtc))
      newestVersioned = &candidate;
  }
  data->m_released = newest ? newest->ide.released : NoDate();
  data->m_version = PalderSoftware::Utf8ToWide(newestVersioned ? newestVersioned->ide.version : "0");
  hr = S_OK;
  return data;
}

}  // namespace SaviEngine
