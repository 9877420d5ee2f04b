#include "engine/Scanner.h"

#include <clamav.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstring>

#include "engine/VirusData.h"

namespace SaviEngine {

namespace {

struct ScanContext {
  const ScanSettings* settings;
  ScanOutcome* outcome;
  std::vector<std::string> layers;  // the types from the outer file to the current one
};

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
  if (name.empty()) return;
  if (name.rfind("Heuristics.Encrypted.", 0) == 0)
    AddOnce(context.outcome->errors, SAVI_E_ENCRYPTED);
  else if (name.rfind("Heuristics.Limits.Exceeded", 0) == 0)
    AddOnce(context.outcome->errors, SAVI_E_SCAN_LIMITS);
  else
    AddOnce(context.outcome->viruses, name);
}

cl_error_t OnInspect(int, const char* type, const char**, size_t, const char*, size_t, const char*, uint32_t level,
                     uint32_t, void* raw) {
  auto* context = static_cast<ScanContext*>(raw);
  if (!context) return CL_CLEAN;
  std::string layerType = type ? type : "";
  if (context->layers.size() > level) context->layers.resize(level);
  bool closed = false;
  for (const std::string& outer : context->layers) {
    const auto& shut = context->settings->closedContainers;
    closed = closed || std::find(shut.begin(), shut.end(), outer) != shut.end();
  }
  context->layers.push_back(layerType);
  AddOnce(context->outcome->types, layerType);
  return closed ? CL_BREAK : CL_CLEAN;
}

void OnVirus(int, const char* virname, void* raw) {
  if (raw) Record(*static_cast<ScanContext*>(raw), virname);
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
}

void ScanDescriptor(const CVirusData& data, int fd, const std::string& name, const ScanSettings& settings,
                    ScanOutcome& outcome) {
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

  ScanContext context{&settings, &outcome, {}};
  const char* virname = nullptr;
  unsigned long scanned = 0;
  cl_error_t result = cl_scandesc_callback(fd, name.c_str(), &virname, &scanned, data.Engine(), &options, &context);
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
