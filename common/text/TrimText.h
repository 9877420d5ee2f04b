#pragma once
// Text without the given characters at its end (by default the line ends
// "\r" and "\n").
#include <string>
#include <string_view>

namespace PalderSoftware {

std::string TrimRight(std::string text, std::string_view characters = "\r\n");

}  // namespace PalderSoftware
