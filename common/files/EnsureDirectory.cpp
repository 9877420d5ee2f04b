#include "common/files/EnsureDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform/Win32Errors.h"
#include "common/text/StringConversion.h"

namespace PalderSoftware {
namespace {

// Sets the last error for what is wrong: the path's own failure, a path that
// is no folder, or a folder this process may not write to.
bool IsWritableDirectory(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return SetLastErrorFromErrno(errno), false;
  if (!S_ISDIR(st.st_mode)) return SetLastError(ERROR_DIRECTORY), false;
  if (::access(path.c_str(), W_OK) != 0) return SetLastErrorFromErrno(errno), false;
  return true;
}

// The path without its last component; empty when there is no parent to make.
std::string ParentOf(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return {};
  size_t slash = path.find_last_of('/', end);
  if (slash == std::string::npos) return {};
  size_t parentEnd = path.find_last_not_of('/', slash);
  return parentEnd == std::string::npos ? std::string("/") : path.substr(0, parentEnd + 1);
}

bool MakeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  if (errno != ENOENT) return SetLastErrorFromErrno(errno), false;
  std::string parent = ParentOf(path);
  if (parent.empty() || parent == path) return SetLastErrorFromErrno(ENOENT), false;
  if (!MakeDirectory(parent)) return false;
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  return SetLastErrorFromErrno(errno), false;
}

}  // namespace

bool EnsureDirectory(const std::string& path, bool create) {
  if (path.empty() || path.find('\0') != std::string::npos) return SetLastError(ERROR_INVALID_NAME), false;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 || !create) return IsWritableDirectory(path);
  return MakeDirectory(path) && IsWritableDirectory(path);
}

bool EnsureDirectory(const std::wstring& path, bool create) {
  std::string utf8;
  if (!TryWideToUtf8(path, utf8)) return SetLastError(ERROR_INVALID_NAME), false;
  return EnsureDirectory(utf8, create);
}

}  // namespace PalderSoftware
