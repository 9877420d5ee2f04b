#pragma once
// Conversions between 8-bit and wide text. They never throw: a text that does
// not convert gives the fixed error text in place of the output.
#include <string>

namespace PalderSoftware {

inline constexpr const char* kMbToUnicodeError = "ERROR in MB->Unicode conversion";
inline constexpr const char* kUnicodeToMbError = "ERROR in Unicode->MB conversion";

// In the calling thread's current multibyte locale (the programs set a UTF-8
// locale at start). A null pointer counts as empty.
std::wstring WideFromNarrow(const char* text);
std::wstring WideFromNarrow(const std::string& text);
std::string NarrowFromWide(const std::wstring& text);

// Always UTF-8, whatever the locale: for stored data and for code that runs
// inside another program's process and must not touch its locale.
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);

// UTF-8 conversions that keep embedded NUL characters and say whether the
// text converted, for stored data that may be damaged.
bool TryUtf8ToWide(const std::string& text, std::wstring& out);
bool TryWideToUtf8(const std::wstring& text, std::string& out);

}  // namespace PalderSoftware
