#pragma once
// Path text on POSIX: joining a folder and a name, and the file name part.
// Pure text; nothing here touches the disk or throws.
#include <string>

namespace PalderSoftware {

// An empty base gives the child; a child beginning with "/" is absolute and
// comes back unchanged; otherwise the two are joined with exactly one "/".
std::string CombinePath(const std::string& base, const std::string& child);
std::wstring CombinePath(const std::wstring& base, const std::wstring& child);

// The text after the last "/" or "\", whichever comes later; the whole path
// when it has neither.
std::string FileNamePart(const std::string& path);
std::wstring FileNamePart(const std::wstring& path);

}  // namespace PalderSoftware
