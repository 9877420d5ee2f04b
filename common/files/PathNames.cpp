/*
 * Joins and splits paths as plain text without looking at the file system; both helpers are
 * templates shared by the narrow and wide overloads.
 */
#include "common/files/PathNames.h"

namespace PalderSoftware {
namespace {

template <typename String>
String Combine(const String& base, const String& child) {
  using Char = typename String::value_type;
  if (base.empty()) return child;
  if (!child.empty() && child.front() == Char('/')) return child;
  size_t end = base.find_last_not_of(Char('/'));
  // A base of slashes only is the root: "/" + child.
  String joined = end == String::npos ? String() : base.substr(0, end + 1);
  joined += Char('/');
  joined += child;
  return joined;
}

template <typename String>
String NamePart(const String& path) {
  using Char = typename String::value_type;
  const Char separators[] = {Char('/'), Char('\\'), Char(0)};
  // Both slash kinds end a folder part: "a\b/c.txt" gives "c.txt", and a trailing separator gives
  // an empty name.
  size_t last = path.find_last_of(separators);
  return last == String::npos ? path : path.substr(last + 1);
}

}  // namespace

std::string CombinePath(const std::string& base, const std::string& child) { return Combine(base, child); }
std::wstring CombinePath(const std::wstring& base, const std::wstring& child) { return Combine(base, child); }

std::string FileNamePart(const std::string& path) { return NamePart(path); }
std::wstring FileNamePart(const std::wstring& path) { return NamePart(path); }


}  // namespace PalderSoftware
