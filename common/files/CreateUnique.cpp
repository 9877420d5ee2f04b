/*
 * Finds a path in a folder where nothing exists at the moment of the check, trying the sanitised
 * name and then numbered variants of it; the file itself is not created here.
 */
#include "common/files/CreateUnique.h"

#include <sys/stat.h>

#include <cerrno>
#include <cwchar>

#include "common/base/ExceptionBase.h"
#include "common/text/StringConversion.h"

namespace PalderSoftware {
namespace {

constexpr wchar_t kForbidden[] = L"\\/:*<>|\"?";

// Characters are classified by their low 8 bits in the plain C classes.
std::wstring Sanitise(const std::wstring& name) {
  std::wstring out = name;
  for (auto& c : out) {
    // Only the low byte decides printability: U+00E9 has low byte 0xE9 and becomes '_', and "a:b"
    // becomes "a#b".
    unsigned low = static_cast<unsigned>(c) & 0xFFu;
    bool printable = low >= 0x20 && low <= 0x7E;
    if (!printable) {
      c = L'_';
    } else if (std::wcschr(kForbidden, c) != nullptr) {
      c = L'#';
    }
  }
  return out;
}

bool IsFree(const std::wstring& path) {
  struct stat st;
  // A path counts as free only when lstat fails with ENOENT, so a dangling link or an entry that
  // cannot be examined counts as taken.
  return ::lstat(WideToUtf8(path).c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

std::wstring CreateUnique(const std::wstring& directory, const wchar_t* name) {
  std::wstring given = name ? name : L"";
  std::wstring clean = Sanitise(given);
  std::wstring candidate = directory + L"/" + clean;
  if (IsFree(candidate)) return candidate;

  std::wstring base = clean;
  std::wstring extension;
  auto point = clean.rfind(L'.');
  // A leading dot is no extension: ".profile" gives ".profile_1", while "a.tar.gz" gives
  // "a.tar_1.gz".
  if (point != std::wstring::npos && point != 0) {
    base = clean.substr(0, point);
    extension = clean.substr(point);
  }
  for (int n = 1; n <= 101; ++n) {
    candidate = directory + L"/" + base + L"_" + std::to_wstring(n) + extension;
    if (IsFree(candidate)) return candidate;
  }
  throw ExceptionBase(0, "CreateUnique: Unable to create a unique name for <" + WideToUtf8(given) +
                             "> in dir <" + WideToUtf8(directory) + ">");
}

}  // namespace PalderSoftware
