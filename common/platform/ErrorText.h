#pragma once
// Texts of system, socket and COM error codes, and the rendering of a Win32
// error behind a prefix.
#include <optional>
#include <string>

#include "common/base/Win32Types.h"

namespace PalderSoftware {

enum class ErrorStyle { Decimal = 0, Hexadecimal = 1, TextOnly = 2, Automatic = 3 };

// The Windows Sockets constant's name for a code ("WSAECONNREFUSED"), if any.
std::optional<std::string> WinsockErrorName(DWORD code);

// Decimal: "10061 - text"; Hexadecimal: "0x80070005 - text"; TextOnly: the
// text; Automatic: hexadecimal above 0xFFFF, else decimal. The text is the
// Winsock name, or the system's message with its line break, or "unknown error".
std::string ErrorTextOfCode(DWORD code, ErrorStyle style);

// The thread's COM error description when it has a non-empty one (taking it),
// otherwise the code's text in the automatic style.
std::string ComErrorDescription(HRESULT code);

// "prefix: 0x%08x - message", cut before the first carriage return; the
// message is "Unknown Error" when the system has none.
std::string Win32ErrorText(const std::string& prefix, DWORD code);
std::wstring Win32ErrorText(const std::wstring& prefix, DWORD code);

// The system message for a code without its trailing line break, or
// "Unknown Error": the description used in exception texts.
std::string SystemDescription(DWORD code);

}  // namespace PalderSoftware
