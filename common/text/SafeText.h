#pragma once
// Text from outside (a server's answer, a package's name, an engine's version)
// made safe for one log or console line: every control character (below
// 0x20, and 0x7F) is written as "\xNN", so no outside text can end a line or
// forge another. Everything else, multibyte characters included, stays.
#include <string>
#include <string_view>

namespace PalderSoftware {

std::string SafeText(std::string_view text);
std::wstring SafeText(std::wstring_view text);

}  // namespace PalderSoftware
