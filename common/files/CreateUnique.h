#pragma once
// A file name in a folder that no file has yet: the sanitised name itself, or
// the name numbered "_1" to "_101" before its extension.
#include <string>

namespace PalderSoftware {

// Throws ExceptionBase when all 102 candidates are taken.
std::wstring CreateUnique(const std::wstring& directory, const wchar_t* name);

}  // namespace PalderSoftware
