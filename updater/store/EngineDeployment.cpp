#include "updater/store/EngineDeployment.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <vector>
#include <zip.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <strings.h>

#include "common/files/DelTree.h"
#include "common/platform/ErrorText.h"
#include "common/base/PalderException.h"
#include "common/files/PathNames.h"
#include "common/registry/ProductKey.h"
#include "common/registry/RegistryKey.h"
#include "common/platform/RunTask.h"
#include "common/files/SimpleFile.h"
#include "common/text/StringConversion.h"
#include "common/text/StringFormat.h"
#include "common/platform/SyncObject.h"
#include "common/platform/Win32Errors.h"
#include "updater/transfer/Md5File.h"
#include "updater/context/KillPoint.h"
#include "updater/context/UpdateJob.h"
#include "common/text/SafeText.h"

namespace PalderSoftware {
namespace {

// A listing longer than this is not trusted to have been read whole.
constexpr size_t kMaxListingBytes = 64 * 1024 * 1024;
// What of the extractor's own report is kept for the log.
constexpr size_t kMaxExtractorOutput = 64 * 1024;

namespace PK = ProductKey;

bool Exists(const std::wstring& path) {
  struct stat st;
  // Any outcome but "no such file" counts as existing.
  return !(::lstat(WideToUtf8(path).c_str(), &st) != 0 && errno == ENOENT);
}

bool SameText(const std::wstring& a, const std::wstring& b) {
  return strcasecmp(WideToUtf8(a).c_str(), WideToUtf8(b).c_str()) == 0;
}

// A Unix mode among the attribute words ("lrwxrwxrwx") that marks a link.
bool HasLinkMode(const std::string& attributes) {
  std::istringstream words(attributes);
  for (std::string word; words >> word;)
    if (word.size() == 10 && word[0] == 'l' && word.find_first_not_of("rwxsStT-", 1) == std::string::npos) return true;
  return false;
}

bool UnsafeEntryPath(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path.empty() || path[0] == '/' || path == ".." || path.rfind("../", 0) == 0 ||
         path.find("/../") != std::string::npos ||
         (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0);
}

// One entry of a package as its directory lists it, before anything is written.
struct PackageEntry {
  std::string path;
  std::uint64_t size = 0;
  bool folder = false;
  bool link = false;
};

// A zip package's entries, read from its central directory; false when the
// package is not a zip archive libzip can read.
bool ListZipEntries(const std::string& package, std::vector<PackageEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(package.c_str(), ZIP_RDONLY, &error);
  if (!archive) return false;
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    PackageEntry entry;
    const char* name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    entry.path = name ? name : "";
    entry.folder = !entry.path.empty() && entry.path.back() == '/';
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE)) entry.size = stat.size;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    entry.link = zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 &&
                 system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
    entries.push_back(std::move(entry));
  }
  zip_discard(archive);
  return true;
}

// Other archives' entries from 7za's technical listing; false when 7za could
// not list the package (extraction then reports the damage in its own words).
bool ListArchiveEntries(const UpdateJob& job, const std::wstring& package, std::vector<PackageEntry>& entries) {
  std::string extractor = WideToUtf8(job.settings.extractorPath);
  std::string listing;
  DWORD code = RunTaskCapture({extractor, "l", "-slt", WideToUtf8(package)}, job.settings.extractTimeLimitMs, listing,
                              kMaxListingBytes);
  if (code != 0) return false;
  if (listing.size() >= kMaxListingBytes)
    throw CPalderException("Deploy error: the package lists more entries than can be checked");
  std::istringstream lines(listing);
  bool inEntries = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("----------", 0) == 0) {
      inEntries = true;
      continue;
    }
    if (!inEntries) continue;
    if (line.rfind("Path = ", 0) == 0) {
      entries.push_back({line.substr(7)});
    } else if (entries.empty()) {
      continue;
    } else if (line.rfind("Size = ", 0) == 0) {
      entries.back().size = std::strtoull(line.c_str() + 7, nullptr, 10);
    } else if (line == "Folder = +" || (line.rfind("Attributes = D", 0) == 0)) {
      entries.back().folder = true;
    } else if ((line.rfind("Attributes = ", 0) == 0 && HasLinkMode(line.substr(13))) || line.rfind("Mode = l", 0) == 0 ||
               (line.rfind("Symbolic Link = ", 0) == 0 && line.size() > 16) ||
               (line.rfind("Hard Link = ", 0) == 0 && line.size() > 12)) {
      entries.back().link = true;
    }
  }
  return true;
}

// The names the engine reads as virus data (".ide", ".upd", ".vdl"), plain
// enough to be listed on one line.
bool IsDataFileName(const std::string& path) {
  if (path.find('/') != std::string::npos || path.find('\\') != std::string::npos || path.size() < 5) return false;
  for (char c : path)
    if ((c >= 0 && c < 0x20) || c == 0x7F) return false;
  std::string suffix = path.substr(path.size() - 4);
  return strcasecmp(suffix.c_str(), ".ide") == 0 || strcasecmp(suffix.c_str(), ".upd") == 0 ||
         strcasecmp(suffix.c_str(), ".vdl") == 0;
}

// Free bytes for an unprivileged writer on the file system that path, or its
// nearest existing parent folder, lies on.
std::uint64_t FreeBytes(std::string path) {
  struct statvfs fs;
  while (::statvfs(path.c_str(), &fs) != 0) {
    size_t slash = path.find_last_of('/');
    if (errno != ENOENT || slash == std::string::npos || slash == 0) return UINT64_MAX;  // extraction will say
    path.resize(slash);
  }
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// Throws, before anything is written, when a package could write outside the
// extraction folder (an absolute path, "..", a link), would unpack to more
// than the limit or the free space, or (for virus data) holds anything but
// data files.
void CheckPackage(const UpdateJob& job, const std::wstring& package, const std::string& folder, PackageKind kind) {
  std::vector<PackageEntry> entries;
  if (!ListZipEntries(WideToUtf8(package), entries) && !ListArchiveEntries(job, package, entries)) return;
  std::uint64_t total = 0;
  for (const PackageEntry& entry : entries) {
    std::string shown = SafeText(entry.path);
    if (entry.link)
      throw CPalderException::Format("Deploy error: package entry '%s' is a link, which packages may not hold",
                                     shown.c_str());
    if (UnsafeEntryPath(entry.path))
      throw CPalderException::Format("Deploy error: package entry '%s' would be written outside its folder",
                                     shown.c_str());
    if (kind == PackageKind::kVirusData && (entry.folder || !IsDataFileName(entry.path)))
      throw CPalderException::Format(
          "Deploy error: the virus data package holds '%s', which is not a data file (.ide, .upd or .vdl)",
          shown.c_str());
    total = entry.size > UINT64_MAX - total ? UINT64_MAX : total + entry.size;
  }
  std::uint64_t limit = job.settings.maxUnpackedBytes;
  if (total > limit)
    throw CPalderException::Format(
        "Deploy error: the package unpacks to %llu bytes, more than the limit of %llu bytes (registry value %s)",
        static_cast<unsigned long long>(total), static_cast<unsigned long long>(limit),
        WideToUtf8(PK::kMaxUnpackedMB).c_str());
  std::uint64_t free = FreeBytes(folder);
  if (total > free)
    throw CPalderException::Format("Deploy error: the package unpacks to %llu bytes, more than the %llu bytes free on "
                                   "the disk of the engine store",
                                   static_cast<unsigned long long>(total), static_cast<unsigned long long>(free));
}

// The extractor's failure in words a user can act on.
std::string ExtractorFailure(DWORD code, const std::string& output, const std::string& folder) {
  std::string text = FormatString("Deploy error: 7zip exited with code=%d", static_cast<int>(code));
  if (output.find("errno=28") != std::string::npos || output.find("No space left on device") != std::string::npos ||
      FreeBytes(folder) == 0)
    return text + " - the disk of the engine store is full";
  if (code == 128 + SIGXFSZ) return text + " - a file in the package is larger than the unpacked-size limit";
  return text;
}

// Inside "Engine", so that the move into place stays on one file system; no
// version may name it (a version never starts with ".").
std::wstring StagingFolder(const UpdateJob& job) {
  return CombinePath(CombinePath(job.settings.installPath, std::wstring(L"Engine")), std::wstring(L".staging"));
}

// Unpacks and proves a new engine beside the store, then moves it in whole:
// a folder under "Engine" is always a complete engine that loaded. With a
// virus-data package, the data goes into the staged engine before the proof,
// so that no engine is ever published without its data.
void StageEngine(const UpdateJob& job, const std::wstring& package, const std::wstring& dataPackage,
                 const std::wstring& folder, bool prove) {
  std::wstring staged = CombinePath(StagingFolder(job), FileNamePart(folder));
  std::string stagedPath = WideToUtf8(staged);
  DelTree(stagedPath);
  ::rmdir(stagedPath.c_str());
  ExtractPackage(job, package, staged, PackageKind::kEngine);
  if (!dataPackage.empty()) ExtractPackage(job, dataPackage, staged, PackageKind::kVirusData);
  if (prove) {
    KillPoint("extract-engine");
    job.helper.ProveEngine(staged);
  }
  std::string target = WideToUtf8(folder);
  if (::rename(stagedPath.c_str(), target.c_str()) != 0)
    throw CPalderException::Format("Deploy error: cannot move the new engine into '%s' - %s", target.c_str(),
                                   SystemDescription(Win32ErrorFromErrno(errno)).c_str());
}

// True when the folder holds at least one virus-data file.
bool HoldsVirusData(const std::wstring& folder) {
  DIR* listing = ::opendir(WideToUtf8(folder).c_str());
  if (!listing) return false;
  bool found = false;
  while (dirent* entry = ::readdir(listing))
    if (entry->d_type != DT_DIR && IsDataFileName(entry->d_name)) found = true;
  ::closedir(listing);
  return found;
}

// Orders versions part by part ("5.10" after "5.9"): parts of digits as
// numbers, others as text, a missing part as "0".
int CompareVersions(const std::wstring& a, const std::wstring& b) {
  auto split = [](const std::wstring& text) {
    std::vector<std::wstring> parts;
    std::wstring part;
    for (wchar_t c : text) {
      if (c == L'.' || c == L'-') {
        parts.push_back(part);
        part.clear();
      } else {
        part += c;
      }
    }
    parts.push_back(part);
    return parts;
  };
  std::vector<std::wstring> left = split(a), right = split(b);
  for (size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    std::wstring x = i < left.size() ? left[i] : L"0", y = i < right.size() ? right[i] : L"0";
    bool numbers = !x.empty() && !y.empty() && x.find_first_not_of(L"0123456789") == std::wstring::npos &&
                   y.find_first_not_of(L"0123456789") == std::wstring::npos;
    if (numbers) {
      x.erase(0, std::min(x.find_first_not_of(L'0'), x.size()));
      y.erase(0, std::min(y.find_first_not_of(L'0'), y.size()));
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// An older engine or data never replaces a newer one unless the operator
// allows it (AllowDowngrade = 1): a replayed or rolled-back repository cannot
// take a detection away.
void RefuseDowngrade(const UpdateJob& job, const char* what, const std::wstring& offered,
                     const std::wstring& published, bool allowed) {
  if (published.empty() || CompareVersions(offered, published) >= 0) return;
  if (allowed) {
    job.report.Log(kLogDetail, "Replacing the %s '%s' with the older '%s', as registry value %s allows.", what,
                WideToUtf8(published).c_str(), WideToUtf8(offered).c_str(), WideToUtf8(PK::kAllowDowngrade).c_str());
    return;
  }
  throw CPalderException::Format(
      "Refusing %s version '%s': it is older than the published '%s' (registry value %s = 1 allows it)", what,
      SafeText(WideToUtf8(offered)).c_str(), SafeText(WideToUtf8(published)).c_str(),
      WideToUtf8(PK::kAllowDowngrade).c_str());
}

}  // namespace

void RemoveUnpublishedEngines(const UpdateJob& job, const std::wstring& publishedPath) {
  std::string staging = WideToUtf8(StagingFolder(job));
  DelTree(staging);
  ::rmdir(staging.c_str());
  if (!publishedPath.empty()) {
    std::string unpacking = WideToUtf8(CombinePath(publishedPath, std::wstring(L"~IDE")));
    DelTree(unpacking);
    ::rmdir(unpacking.c_str());
  }
}

bool IsSafeVersionName(const std::wstring& version) {
  if (version.empty() || version[0] == L'.' || version.size() > 200) return false;
  for (wchar_t c : version)
    if (c == L'/' || c == L'\\' || c < 0x20 || c == 0x7F) return false;
  std::string utf8;
  return TryWideToUtf8(version, utf8);
}

void ReplaceFiles(const UpdateJob& job, const std::wstring& source, const std::wstring& destination) {
  std::string from = WideToUtf8(source);
  DIR* listing = ::opendir(from.c_str());
  if (!listing) throw CPalderException::Format("Cannot open directory: %s", from.c_str());
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    std::string sourcePath = from + "/" + name;
    struct stat st;
    if (::lstat(sourcePath.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    std::string target = WideToUtf8(destination) + "/" + name;
    bool moved = ::rename(sourcePath.c_str(), target.c_str()) == 0;
    if (moved) KillPoint("move-ide");
    if (!moved)
      job.report.TextLog().Log(kLogDetail, "Error: cannot replace '%s' - %s\n", target.c_str(),
                            SystemDescription(Win32ErrorFromErrno(errno)).c_str());
  }
  ::closedir(listing);
}

void ExtractPackage(const UpdateJob& job, const std::wstring& package, const std::wstring& folder,
                    PackageKind kind) {
  std::string out = WideToUtf8(folder);
  CheckPackage(job, package, out, kind);
  std::string extractor = WideToUtf8(job.settings.extractorPath);
  std::string archive = WideToUtf8(package);
  std::string display = FormatString("\"%s\" x -y -o\"%s\" \"%s\"", extractor.c_str(), out.c_str(), archive.c_str());
  std::string output;
  DWORD code = RunTaskCollecting({extractor, "x", "-y", "-o" + out, archive}, display, job.settings.extractTimeLimitMs,
                                 job.settings.extractTimeLimitMs, WideToUtf8(job.settings.installPath), &output,
                                 kMaxExtractorOutput, job.settings.maxUnpackedBytes);
  if (code != 0) {
    std::string failure = ExtractorFailure(code, output, out);
    job.report.TextLog().Log(kLogDetail, "%s\n%s\n", failure.c_str(), SafeText(output).c_str());
    throw CPalderException(failure);
  }
}

namespace {
// The deployment itself, under the store lock, from what was published when it was taken.
void DeployLocked(const UpdateJob& job, const PublishedEngine& published, const ComponentInfo& engine,
                  const ComponentInfo& ide);
}  // namespace

void DeployUpdate(const UpdateJob& job, const ComponentInfo& engine, const ComponentInfo& ide) {
  CFileLock storeLock;
  if (!job.store.Lock(storeLock, kStoreLockTimeoutMs, job.clock))
    throw CPalderException("Sophos engine and virus database could not be locked");
  PublishedEngine published;
  try {
    published = CEngineStore::Published();
    DeployLocked(job, published, engine, ide);
  } catch (...) {
    // Nothing unproven stays behind a failure, under the lock that kept
    // anyone else from deploying meanwhile.
    RemoveUnpublishedEngines(job, published.enginePath);
    throw;
  }
}

namespace {

void DeployLocked(const UpdateJob& job, const PublishedEngine& published, const ComponentInfo& engine,
                  const ComponentInfo& ide) {
  CRegistryKey key;
  key.Open(HKEY_LOCAL_MACHINE, PK::kPath, KEY_READ | KEY_WRITE);
  std::wstring enginePath = published.enginePath;
  const std::wstring& engineHash = published.engineHash;
  const std::wstring& ideHash = published.ideHash;
  std::string engineVersion = WideToUtf8(engine.Version);
  std::string ideVersion = WideToUtf8(ide.Version);
  bool newEngine = !SameText(engine.Checksum, engineHash);
  // Data is deployed when it changed, and also into a published engine that
  // has none (left so by an earlier version of this service).
  bool newData = !SameText(ide.Checksum, ideHash) || (!newEngine && !HoldsVirusData(enginePath));
  DWORD allowDowngrade = 0;
  key.QueryDword(PK::kAllowDowngrade, allowDowngrade, 0);
  if (newEngine) RefuseDowngrade(job, "engine", engine.Version, published.engineVersion, allowDowngrade == 1);
  if (!SameText(ide.Checksum, ideHash))
    RefuseDowngrade(job, "virus data", ide.Version, published.ideVersion, allowDowngrade == 1);

  if (newEngine) {
    // The version names a folder: nothing outside the store may be created
    // through it, and it is refused before anything is written.
    if (!IsSafeVersionName(engine.Version))
      throw CPalderException::Format("Refusing engine version '%s': a version must be a single folder name",
                                     engineVersion.c_str());
    job.report.SetStatusText(L"Deploying engine '" + engine.Version + L"'...");
    job.report.Log(kLogDetail, "Deploying engine '%s'...", engineVersion.c_str());
    std::wstring candidate = CombinePath(CombinePath(job.settings.installPath, std::wstring(L"Engine")), engine.Version);
    if (candidate == enginePath)
      job.report.Log(kLogDetail, "Warning: Engine update is the same version as the current engine '%s' but different hashes.",
                  engineVersion.c_str());
    if (!Exists(candidate)) {
      enginePath = candidate;
    } else {
      bool found = false;
      for (int n = 0; n <= 99 && !found; ++n) {
        std::wstring numbered = candidate + L"-" + std::to_wstring(n);
        if (!Exists(numbered)) {
          enginePath = numbered;
          found = true;
        }
      }
      if (!found)
        throw CPalderException::Format("Too many engines already deployed for version: %s", engineVersion.c_str());
    }
    // Published only once it has loaded with its virus data: a broken
    // package leaves the published engine in place, and nothing in the store.
    StageEngine(job, engine.LocalFile, ide.LocalFile, enginePath, true);
    key.SetString(PK::kEnginePath, enginePath);
    KillPoint("publish-engine");
    key.SetString(PK::kEngineHash, engine.Checksum);
    key.SetString(PK::kEngineVersion, engine.Version);
    key.SetString(PK::kIdeHash, ide.Checksum);
    key.SetString(PK::kIdeVersion, ide.Version);
    job.report.Log(kLogDetail, "New engine deployed '%s' with virus data %s", engineVersion.c_str(), ideVersion.c_str());
    job.report.EventLog().LogInformation("New engine deployed '%s'\r\n", SafeText(engineVersion).c_str());
    job.steps.QueryEngineInfo(job);
  } else if (newData) {
    job.report.SetStatusText(L"Deploying ide's for '" + engine.Version + L"', version: " + ide.Version);
    job.report.Log(kLogDetail, "Deploying ide's for '%s', version: %s...", engineVersion.c_str(), ideVersion.c_str());
    std::wstring temporary = CombinePath(enginePath, std::wstring(L"~IDE"));
    ExtractPackage(job, ide.LocalFile, temporary, PackageKind::kVirusData);
    KillPoint("extract-ide");
    ReplaceFiles(job, temporary, enginePath);
    ::rmdir(WideToUtf8(temporary).c_str());
    key.SetString(PK::kIdeHash, ide.Checksum);
    key.SetString(PK::kIdeVersion, ide.Version);
    job.report.Log(kLogDetail, "IDE set updated.");
    job.report.EventLog().LogInformation("IDE set updated.\r\n");
    job.steps.QueryEngineInfo(job);
  }

  const wchar_t* outcome = newEngine || newData ? L"Vexgard updated." : L"Vexgard up-to-date.";
  job.report.Log(kLogDetail, "%s", WideToUtf8(outcome).c_str());
  job.report.SetStatusText(outcome);
}

}  // namespace

void InstallInitialEngine(const UpdateJob& job) {
  CRegistryKey key;
  key.Open(HKEY_LOCAL_MACHINE, PK::kPath, KEY_READ | KEY_WRITE);
  std::wstring enginePath = CEngineStore::Published().enginePath;
  {
    // What a deployment that never finished left (the service was killed,
    // the machine went down) goes at start; not while another instance
    // holds the store, which may be deploying it right now.
    CFileLock storeLock;
    if (job.store.Lock(storeLock, 0, job.clock))
      RemoveUnpublishedEngines(job, enginePath);
  }
  if (!enginePath.empty()) return;
  job.report.TextLog().Log(
      kLogDetail, "No engine yet.  Installing initial engine, may be old - should check for update as soon as possible...\n");
  std::wstring package = CombinePath(job.settings.installPath, std::wstring(L"sav32cli.zip"));
  std::wstring target = CombinePath(CombinePath(job.settings.installPath, std::wstring(L"Engine")), std::wstring(L"0"));
  struct stat st;
  if (::stat(WideToUtf8(package).c_str(), &st) != 0)
    throw CPalderException("Missing initial engine package.  Perform an update to get latest engine.");
  std::string checksum;
  {
    CSimpleFile file;
    if (file.OpenExisting(package, GENERIC_READ, FILE_SHARE_READ)) checksum = Md5File(file);
  }
  CFileLock storeLock;
  if (!job.store.Lock(storeLock, kStoreLockTimeoutMs, job.clock))
    throw CPalderException("Sophos engine and virus database could not be locked");
  try {
    StageEngine(job, package, L"", target, false);
  } catch (...) {
    RemoveUnpublishedEngines(job, L"");
    throw;
  }
  key.SetString(PK::kEnginePath, target);
  key.SetString(PK::kEngineHash, Utf8ToWide(checksum));
  job.report.TextLog().Log(kLogDetail, "Engine unpacked.  Loading...\n");
}

}  // namespace PalderSoftware
