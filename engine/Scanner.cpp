#include "engine/Scanner.h"

#include <clamav.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <set>
#include <utility>

#include "engine/VirusData.h"
#include "engine/ZipMembers.h"

namespace SaviEngine {

namespace {

using Clock = std::chrono::steady_clock;

// What one sweep has used of its limits, shared with the scans of the zip
// members it unpacks itself (libclamav counts only within one scan).
struct SweepBudget {
  Clock::time_point deadline;
  long long files = 0;  // contained files met
  long long bytes = 0;  // their bytes
};

// A zip archive libclamav is unpacking, and the members it has unpacked.
struct OpenZip {
  int fd;          // libclamav's descriptor of the archive, which holds nothing else
  uint32_t level;  // its level in the scan
  std::vector<std::pair<std::string, size_t>> unpacked;  // base name and size of each member read
};

struct ScanContext {
  const CVirusData* data;
  const ScanSettings* settings;
  ScanOutcome* outcome;
  SweepBudget* budget;
  long long depth;  // containers above the file this scan started at
  std::vector<std::string> layers;  // the types from the outer file to the current one
  std::vector<OpenZip> zips;        // zip archives open around the current layer, innermost last
  int sourceFd = -1;  // the file this scan started at; libclamav names it -1 when scanning it from memory
};

// libclamav's descriptor of a layer, or the scan's own file where it scans
// that file from memory (the layer then has no descriptor of its own).
int LayerFd(const ScanContext& context, int fd, uint32_t level) { return fd < 0 && level == 0 ? context.sourceFd : fd; }

// The name libclamav gives a layer our callbacks block. It is never a
// detection: the callback has recorded what it found.
constexpr std::string_view kCallbackName = "Detected.By.Callback";

template <typename T>
void AddOnce(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

std::string CleanName(const char* raw) {
  std::string name = raw ? raw : "";
  constexpr std::string_view kSuffix = ".UNOFFICIAL";
  if (name.size() > kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    name.resize(name.size() - kSuffix.size());
  return name;
}

void Record(ScanContext& context, const char* virname) {
  std::string name = CleanName(virname);
  if (name.empty() || name.rfind(kCallbackName, 0) == 0) return;
  if (name.rfind("Heuristics.Encrypted.", 0) == 0)
    AddOnce(context.outcome->errors, SAVI_E_ENCRYPTED);
  else if (name.rfind("Heuristics.Limits.Exceeded", 0) == 0)
    AddOnce(context.outcome->errors, SAVI_E_SCAN_LIMITS);
  else
    AddOnce(context.outcome->viruses, name);
}

cl_error_t ScanLayer(ScanContext& context, int fd, const std::string& name, ScanBuffer* buffer);

bool TypeClosed(const ScanSettings& settings, const std::string& type) {
  const auto& shut = settings.closedContainers;
  return std::find(shut.begin(), shut.end(), type) != shut.end();
}

cl_error_t OnInspect(int fd, const char* type, const char**, size_t, const char* fileName, size_t fileSize,
                     const char*, uint32_t level, uint32_t, void* raw) {
  auto* context = static_cast<ScanContext*>(raw);
  if (!context) return CL_CLEAN;
  const ScanSettings& settings = *context->settings;
  std::string layerType = type ? type : "";
  fd = LayerFd(*context, fd, level);
  if (context->layers.size() > level) context->layers.resize(level);
  bool closed = false;
  for (const std::string& outer : context->layers) closed = closed || TypeClosed(settings, outer);
  context->layers.push_back(layerType);
  AddOnce(context->outcome->types, layerType);
  if (closed) return CL_BREAK;

  // A zip whose scan ended without its post-scan call is done with.
  while (!context->zips.empty() && context->zips.back().level >= level) context->zips.pop_back();
  if (!context->zips.empty() && context->zips.back().level + 1 == level)
    context->zips.back().unpacked.emplace_back(fileName ? fileName : "", fileSize);
  struct stat info;
  if (layerType == "CL_TYPE_ZIP" && !TypeClosed(settings, layerType) && fd >= 0 && ::fstat(fd, &info) == 0 &&
      static_cast<size_t>(info.st_size) == fileSize)
    context->zips.push_back(OpenZip{fd, level, {}});

  SweepBudget& budget = *context->budget;
  if (level > 0) {
    ++budget.files;
    budget.bytes += static_cast<long long>(fileSize);
  }
  // Inside a member we unpacked, libclamav counts from that member on: the
  // sweep's own limits are kept here. The layer is blocked, so that nothing
  // above it is remembered as clean.
  if (context->depth > 0 && (context->depth + level > settings.maxRecursion || budget.files > settings.maxFiles ||
                             budget.bytes > settings.maxScanSize || Clock::now() > budget.deadline)) {
    AddOnce(context->outcome->errors, SAVI_E_SCAN_LIMITS);
    return CL_VIRUS;
  }
  return CL_CLEAN;
}

void OnVirus(int, const char* virname, void* raw) {
  if (raw) Record(*static_cast<ScanContext*>(raw), virname);
}

std::string BaseName(const char* name) {
  // libclamav names a member by the base name of at most 255 bytes of its path.
  std::string path(name ? name : "");
  if (path.size() > 255) path.resize(255);
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An archive read through libzip, opened and closed under its lock.
class CZipReader {
 public:
  explicit CZipReader(int fd) {
    int copy = ::dup(fd);
    if (copy < 0) return;
    int error = 0;
    std::lock_guard<std::mutex> guard(LibzipLock());
    m_archive = zip_fdopen(copy, ZIP_RDONLY, &error);
    if (!m_archive) ::close(copy);
  }
  ~CZipReader() {
    if (!m_archive) return;
    std::lock_guard<std::mutex> guard(LibzipLock());
    zip_discard(m_archive);
  }
  CZipReader(const CZipReader&) = delete;
  CZipReader& operator=(const CZipReader&) = delete;
  zip_t* Get() const { return m_archive; }

 private:
  zip_t* m_archive = nullptr;
};

// Scans the members of a zip that libclamav did not unpack whole: members in
// zip64 form, which it skips, and members it may have cut at the size limit,
// which it does silently. A member whose stated size is past the limit, or
// that unpacks past it, is past the limits; the others are unpacked here,
// within the sweep's limits, and scanned. True when anything was found.
bool ScanUnreadMembers(ScanContext& context, const OpenZip& zip) {
  const ScanSettings& settings = *context.settings;
  ScanOutcome& outcome = *context.outcome;
  SweepBudget& budget = *context.budget;
  CZipReader reader(zip.fd);
  if (!reader.Get()) return false;  // what libclamav found stands
  struct Member {
    zip_uint64_t index;
    std::string name;
    zip_uint64_t size;
  };
  std::vector<Member> members;
  {
    std::lock_guard<std::mutex> guard(LibzipLock());  // zip_stat converts the member's time
    zip_int64_t count = zip_get_num_entries(reader.Get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      zip_stat_t stat;
      if (zip_stat_index(reader.Get(), static_cast<zip_uint64_t>(i), 0, &stat) != 0) continue;
      std::string name = (stat.valid & ZIP_STAT_NAME) && stat.name ? stat.name : "";
      bool folder = !name.empty() && name.back() == '/';
      bool encrypted = (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE;
      bool empty = stat.size == 0 && stat.comp_size == 0;
      // libclamav reports encrypted members itself.
      if (!folder && !encrypted && !empty) members.push_back({static_cast<zip_uint64_t>(i), name, stat.size});
    }
  }

  auto limited = [&] {
    AddOnce(outcome.errors, SAVI_E_SCAN_LIMITS);
    return true;
  };
  const auto maxFile = static_cast<zip_uint64_t>(settings.maxFileSize);
  // A member libclamav cut at the limit reads a little short of it.
  constexpr zip_uint64_t kCutMargin = 64 * 1024;
  std::multiset<std::pair<std::string, size_t>> unpacked(zip.unpacked.begin(), zip.unpacked.end());
  bool found = false;
  for (const Member& member : members) {
    if (member.size > maxFile) {
      found = limited();
      continue;
    }
    auto read = unpacked.find({BaseName(member.name.c_str()), member.size});
    if (read != unpacked.end()) {
      unpacked.erase(read);
      if (member.size + kCutMargin <= maxFile) continue;
    }
    long long depth = context.depth + zip.level + 1;
    if (depth > settings.maxRecursion) {
      found = limited();
      continue;
    }
    if (++budget.files > settings.maxFiles || budget.bytes >= settings.maxScanSize || Clock::now() > budget.deadline) {
      found = limited();
      break;
    }
    CTempFile scratch(ScratchPattern());
    if (scratch.Fd() < 0) {
      outcome.failure = SAVI_E_SCAN_FAILED;
      return true;
    }
    zip_uint64_t size = 0;
    auto room = static_cast<zip_uint64_t>(settings.maxScanSize - budget.bytes);
    MemberRead result = ReadMember(reader.Get(), member.index, std::min(maxFile, room), scratch.Fd(), size);
    budget.bytes += static_cast<long long>(size);
    if (result == MemberRead::kPastLimit) {
      found = limited();
      continue;
    }
    if (result == MemberRead::kFailed) {
      AddOnce(outcome.errors, SAVI_E_CORRUPT);
      found = true;
      continue;
    }
    ::lseek(scratch.Fd(), 0, SEEK_SET);
    ScanContext inner{context.data, context.settings, context.outcome, context.budget, depth, {}, {}, scratch.Fd()};
    cl_error_t scanned = ScanLayer(inner, scratch.Fd(), member.name, nullptr);
    found = found || scanned != CL_CLEAN || outcome.failure != S_OK;
    if (!outcome.viruses.empty() && !settings.allMatches) break;
  }
  return found;
}

// Called as libclamav finishes each layer it scanned (a layer answered from
// its cache of clean verdicts gets no call). A zip's unread members are
// scanned here, while its content is still open; when they hold anything,
// the layer is blocked so that libclamav never remembers it as clean.
cl_error_t OnPostScan(int fd, int result, const char*, void* raw) {
  auto* context = static_cast<ScanContext*>(raw);
  if (!context) return CL_CLEAN;
  // Only the scan's own file, or a layer of it that libclamav did not copy
  // out, has no descriptor here; a zip is tracked only as a whole file.
  if (fd < 0) fd = context->sourceFd;
  // Zips inside this layer that libclamav answered from its cache had no call.
  auto& zips = context->zips;
  auto open = std::find_if(zips.rbegin(), zips.rend(), [&](const OpenZip& zip) { return zip.fd == fd; });
  if (open == zips.rend()) return CL_CLEAN;
  OpenZip zip = std::move(*open);
  zips.erase(std::prev(open.base()), zips.end());
  if (result == CL_VIRUS && !context->settings->allMatches) return CL_CLEAN;
  return ScanUnreadMembers(*context, zip) ? CL_VIRUS : CL_CLEAN;
}

// The whole of a regular file of at most kMaxBufferedScan bytes, read into
// the buffer; false when it is larger, empty or does not read whole.
bool ReadWhole(int fd, ScanBuffer& buffer, size_t& size) {
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
      static_cast<unsigned long long>(info.st_size) > kMaxBufferedScan)
    return false;
  size = static_cast<size_t>(info.st_size);
  if (buffer.size() < size) buffer.resize(size);
  size_t done = 0;
  while (done < size) {
    ssize_t got = ::pread(fd, buffer.data() + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  // A file that grew while it was read is scanned from its descriptor.
  return ::fstat(fd, &info) == 0 && static_cast<size_t>(info.st_size) == size;
}

// One libclamav scan of an open file, its findings added to the outcome.
cl_error_t ScanLayer(ScanContext& context, int fd, const std::string& name, ScanBuffer* buffer) {
  const ScanSettings& settings = *context.settings;
  ScanOutcome& outcome = *context.outcome;
  cl_scan_options options{};
  options.general = CL_SCAN_GENERAL_HEURISTICS | (settings.allMatches ? CL_SCAN_GENERAL_ALLMATCHES : 0);
  options.parse = CL_SCAN_PARSE_ARCHIVE | CL_SCAN_PARSE_SWF | CL_SCAN_PARSE_HWP3 | CL_SCAN_PARSE_XMLDOCS |
                  CL_SCAN_PARSE_ONENOTE | CL_SCAN_PARSE_IMAGE;
  if (settings.mail) options.parse |= CL_SCAN_PARSE_MAIL;
  if (settings.ole2) options.parse |= CL_SCAN_PARSE_OLE2;
  if (settings.executables) options.parse |= CL_SCAN_PARSE_PE | CL_SCAN_PARSE_ELF;
  if (settings.pdf) options.parse |= CL_SCAN_PARSE_PDF;
  if (settings.html) options.parse |= CL_SCAN_PARSE_HTML;
  // A limit reached is reported (as "Heuristics.Limits.Exceeded.*"), never
  // passed over in silence as if the rest were clean.
  options.heuristic = CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_ENCRYPTED_DOC |
                      CL_SCAN_HEURISTIC_EXCEEDS_MAX;

  const char* virname = nullptr;
  unsigned long scanned = 0;
  cl_error_t result;
  size_t size = 0;
  cl_fmap_t* map = nullptr;
  if (buffer && ReadWhole(fd, *buffer, size)) map = cl_fmap_open_memory(buffer->data(), size);
  if (map) {
    result = cl_scanmap_callback(map, name.c_str(), &virname, &scanned, context.data->Engine(), &options, &context);
    cl_fmap_close(map);
  } else {
    ::lseek(fd, 0, SEEK_SET);
    result = cl_scandesc_callback(fd, name.c_str(), &virname, &scanned, context.data->Engine(), &options, &context);
  }
  switch (result) {
    case CL_CLEAN:
      break;
    case CL_ETIMEOUT:
    case CL_EMAXREC:
    case CL_EMAXSIZE:
    case CL_EMAXFILES:
      AddOnce(outcome.errors, SAVI_E_SCAN_LIMITS);
      break;
    case CL_VIRUS:
      if (virname) Record(context, virname);
      break;
    case CL_EOPEN:
    case CL_ESTAT:
    case CL_EREAD:
    case CL_ESEEK:
    case CL_EACCES:
    case CL_EMAP:
      AddOnce(outcome.errors, SAVI_E_CANNOT_OPEN);
      break;
    case CL_EFORMAT:
    case CL_EPARSE:
    case CL_EUNPACK:
      AddOnce(outcome.errors, SAVI_E_CORRUPT);
      break;
    default:
      outcome.failure = SAVI_E_SCAN_FAILED;
      break;
  }
  return result;
}

bool ReadAt(int fd, void* buffer, size_t size, off_t offset) {
  return ::pread(fd, buffer, size, offset) == static_cast<ssize_t>(size);
}

unsigned Le16(const unsigned char* p) { return p[0] | (p[1] << 8); }

}  // namespace

std::string SettingsKey(const ScanSettings& settings) {
  std::string key = {settings.allMatches ? 'A' : 'a', settings.mail ? 'M' : 'm', settings.ole2 ? 'O' : 'o',
                     settings.executables ? 'E' : 'e', settings.pdf ? 'P' : 'p', settings.html ? 'H' : 'h'};
  for (const std::string& type : settings.closedContainers) key += "|" + type;
  for (const ScanLimit& limit : ScanLimits(settings)) key += "|" + std::to_string(limit.value);
  return key;
}

std::array<ScanLimit, 5> ScanLimits(const ScanSettings& settings) {
  return {ScanLimit{CL_ENGINE_MAX_FILESIZE, settings.maxFileSize}, ScanLimit{CL_ENGINE_MAX_SCANSIZE, settings.maxScanSize},
          ScanLimit{CL_ENGINE_MAX_RECURSION, settings.maxRecursion}, ScanLimit{CL_ENGINE_MAX_FILES, settings.maxFiles},
          ScanLimit{CL_ENGINE_MAX_SCANTIME, settings.maxScanTimeMs}};
}

void InstallScanCallbacks(cl_engine* engine) {
  cl_engine_set_clcb_file_inspection(engine, OnInspect);
  cl_engine_set_clcb_virus_found(engine, OnVirus);
  cl_engine_set_clcb_post_scan(engine, OnPostScan);
}

void ScanDescriptor(const CVirusData& data, int fd, const std::string& name, const ScanSettings& settings,
                    ScanOutcome& outcome, ScanBuffer* buffer) {
  SweepBudget budget{Clock::now() + std::chrono::milliseconds(settings.maxScanTimeMs)};
  ScanContext context{&data, &settings, &outcome, &budget, 0, {}, {}, fd};
  ScanLayer(context, fd, name, buffer);
}

HRESULT CheckZipStructure(int fd) {
  unsigned char head[4];
  if (!ReadAt(fd, head, sizeof head, 0)) return S_OK;
  bool zipHead = head[0] == 'P' && head[1] == 'K';
  if (zipHead && head[2] == 7 && head[3] == 8) return SAVI_E_ZIP_MULTIPART_OR_CORRUPT;  // a split archive's first part
  if (zipHead && ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6))) {
    int copy = ::dup(fd);
    if (copy < 0) return S_OK;
    int error = 0;
    std::lock_guard<std::mutex> guard(LibzipLock());
    zip_t* archive = zip_fdopen(copy, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (archive) {
      zip_discard(archive);
      return S_OK;
    }
    ::close(copy);
    return error == ZIP_ER_MULTIDISK ? SAVI_E_ZIP_MULTIPART_OR_CORRUPT : SAVI_E_CORRUPT;
  }
  // The last part of a split archive begins inside its data, but ends in a
  // central-directory record that names a disk other than the first.
  off_t size = ::lseek(fd, 0, SEEK_END);
  unsigned char end[22];
  if (size < static_cast<off_t>(sizeof end) || !ReadAt(fd, end, sizeof end, size - static_cast<off_t>(sizeof end)))
    return S_OK;
  if (std::memcmp(end, "PK\x05\x06", 4) == 0 && (Le16(end + 4) != 0 || Le16(end + 6) != 0))
    return SAVI_E_ZIP_MULTIPART_OR_CORRUPT;
  return S_OK;
}

std::mutex& LibzipLock() {
  static std::mutex lock;
  return lock;
}

bool IsSandboxType(const std::string& type) {
  static const char* const kTypes[] = {"CL_TYPE_MSEXE",      "CL_TYPE_ELF",        "CL_TYPE_MACHO",
                                       "CL_TYPE_MACHO_UNIBIN", "CL_TYPE_MSOLE2",     "CL_TYPE_OOXML_WORD",
                                       "CL_TYPE_OOXML_PPT",  "CL_TYPE_OOXML_XL",   "CL_TYPE_PDF"};
  return std::any_of(std::begin(kTypes), std::end(kTypes), [&](const char* t) { return type == t; });
}

}  // namespace SaviEngine
