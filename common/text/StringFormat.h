#pragma once
// printf-style formatting into a std::string, without a length limit.
#include <cstdarg>
#include <string>

namespace PalderSoftware {

std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatStringV(const char* format, va_list args);
std::wstring FormatWideV(const wchar_t* format, va_list args);

}  // namespace PalderSoftware
