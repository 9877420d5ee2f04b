/*
 * Strips trailing characters in a set by finding the last character outside it and erasing
 * everything after that character.
 */
#include "common/text/TrimText.h"

namespace PalderSoftware {

std::string TrimRight(std::string text, std::string_view characters) {
  size_t keep = text.find_last_not_of(characters);
  text.erase(keep == std::string::npos ? 0 : keep + 1);
  return text;
}

}  // namespace PalderSoftware
