/*
 * Checks that a path names a directory the process can write to and, on request, creates it first,
 * along with any missing parents, with mode 0755. A path that already exists is only checked,
 * never created over. The wide overload converts to UTF-8 and then takes the same path.
 */
#include "common/EnsureDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/StringConversion.h"

namespace PalderSoftware {
namespace {

bool IsWritableDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(path.c_str(), W_OK) == 0;
}

// The path without its last component; empty when there is no parent to make.
std::string ParentOf(const std::string& path) {
  // Trailing slashes are skipped before the last separator is found. For example, "/a/b//" gives
  // end 3, slash 2 and parentEnd 1, so the result is "/a". "/a" gives "/", and "a" gives an empty
  // string.
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return {};
  size_t slash = path.find_last_of('/', end);
  if (slash == std::string::npos) return {};
  size_t parentEnd = path.find_last_not_of('/', slash);
  return parentEnd == std::string::npos ? std::string("/") : path.substr(0, parentEnd + 1);
}

bool MakeDirectory(const std::string& path) {
  // EEXIST counts as success here; a plain file of that name is rejected later by
  // IsWritableDirectory.
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  // Only a missing parent (ENOENT) is worth recursing for; any other mkdir failure is final.
  if (errno != ENOENT) return false;
  std::string parent = ParentOf(path);
  // An empty parent, or a parent equal to the path itself, ends the recursion so that it cannot
  // loop.
  if (parent.empty() || parent == path || !MakeDirectory(parent)) return false;
  return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

bool EnsureDirectory(const std::string& path, bool create) {
  // An embedded NUL would make c_str() name a shorter path than the one asked for.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return IsWritableDirectory(path);
  if (!create) return false;
  return MakeDirectory(path) && IsWritableDirectory(path);
}

bool EnsureDirectory(const std::wstring& path, bool create) {
  std::string utf8;
  return TryWideToUtf8(path, utf8) && EnsureDirectory(utf8, create);
}

}  // namespace PalderSoftware
