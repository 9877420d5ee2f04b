#include "engine/Disinfect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <vector>

#include "engine/VirusData.h"
#include "engine/ZipMembers.h"

namespace SaviEngine {

namespace {

// Whether the member at index carries a virus; false when it cannot be read
// whole within the size limit of one file (the sweep before disinfection has
// answered such an archive as past the limits already).
bool MemberInfected(const CVirusData& data, zip_t* archive, zip_uint64_t index, const ScanSettings& settings) {
  CTempFile scratch(ScratchPattern());
  zip_uint64_t size = 0;
  if (scratch.Fd() < 0 ||
      ReadMember(archive, index, static_cast<zip_uint64_t>(settings.maxFileSize), scratch.Fd(), size) !=
          MemberRead::kWhole)
    return false;
  ::lseek(scratch.Fd(), 0, SEEK_SET);
  ScanOutcome outcome;
  const char* name = zip_get_name(archive, index, 0);
  ScanDescriptor(data, scratch.Fd(), name ? name : "", settings, outcome);
  return !outcome.viruses.empty();
}

bool CopyFile(const std::string& from, int toFd) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    if (!WriteAll(toFd, buffer, static_cast<size_t>(got))) {
      ok = false;
      break;
    }
  }
  ::close(in);
  return ok;
}

}  // namespace

HRESULT DisinfectZip(const CVirusData& data, const std::string& path, const ScanSettings& settings) {
  // Only a plain file with one name is rewritten: replacing a symbolic link
  // or one name of several would leave the infected content reachable.
  struct stat original;
  if (::lstat(path.c_str(), &original) != 0 || !S_ISREG(original.st_mode) || original.st_nlink != 1)
    return SAVI_E_NOT_DISINFECTABLE;
  // A file the caller may not write, or one nobody may write, is left as it
  // is, even for a caller (root) whom the system would let through.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 || (original.st_mode & 0222) == 0)
    return SAVI_E_NOT_DISINFECTABLE;

  // Everything happens on a copy beside the original, which replaces it only
  // when it sweeps clean.
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  CTempFile copy(folder + "/." + name + ".vexgard-XXXXXX");
  if (copy.Fd() < 0 || !CopyFile(path, copy.Fd()) || ::fchmod(copy.Fd(), original.st_mode & 07777) != 0)
    return SAVI_E_NOT_DISINFECTABLE;
  copy.CloseFd();

  std::vector<zip_uint64_t> infected;
  size_t files = 0;
  {
    int error = 0;
    zip_t* archive = nullptr;
    {
      std::lock_guard<std::mutex> guard(LibzipLock());
      archive = zip_open(copy.Path().c_str(), ZIP_RDONLY, &error);
    }
    if (!archive) return SAVI_E_NOT_DISINFECTABLE;
    zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      auto index = static_cast<zip_uint64_t>(i);
      const char* member = zip_get_name(archive, index, 0);
      if (member && *member && member[std::char_traits<char>::length(member) - 1] == '/') continue;  // a folder
      ++files;
      if (MemberInfected(data, archive, index, settings)) infected.push_back(index);
    }
    std::lock_guard<std::mutex> guard(LibzipLock());
    zip_discard(archive);
  }
  if (infected.empty() || infected.size() == files) return SAVI_E_NOT_DISINFECTABLE;

  {
    std::lock_guard<std::mutex> guard(LibzipLock());
    int error = 0;
    zip_t* archive = zip_open(copy.Path().c_str(), 0, &error);
    if (!archive) return SAVI_E_NOT_DISINFECTABLE;
    for (zip_uint64_t index : infected) zip_delete(archive, index);
    if (zip_close(archive) != 0) {
      zip_discard(archive);
      return SAVI_E_NOT_DISINFECTABLE;
    }
  }

  int fd = ::open(copy.Path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SAVI_E_NOT_DISINFECTABLE;
  // The cleaned file is the same file to its owner: owner, group and mode as
  // before (the owner first, as a change of owner may drop set-id bits). A
  // caller that cannot give it the owner's name leaves the original alone.
  if (::fchown(fd, original.st_uid, original.st_gid) != 0 || ::fchmod(fd, original.st_mode & 07777) != 0) {
    ::close(fd);
    return SAVI_E_NOT_DISINFECTABLE;
  }
  ScanOutcome outcome;
  ScanDescriptor(data, fd, name, settings, outcome);
  ::close(fd);
  if (!outcome.viruses.empty() || outcome.failure != S_OK) return SAVI_E_NOT_DISINFECTABLE;
  if (::rename(copy.Path().c_str(), path.c_str()) != 0) return SAVI_E_NOT_DISINFECTABLE;
  copy.Keep();
  return S_OK;
}

}  // namespace SaviEngine
