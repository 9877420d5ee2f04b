/*
 * Turns control bytes and DEL into "\xNN" escapes, so ESC (0x1B) becomes \x1B, for narrow and wide
 * text alike.
 */
#include "common/text/SafeText.h"

#include <cstdio>

namespace PalderSoftware {
namespace {

template <class Char>
std::basic_string<Char> Escaped(std::basic_string_view<Char> text) {
  std::basic_string<Char> safe;
  safe.reserve(text.size());
  for (Char c : text) {
    // The c >= 0 test leaves signed-char bytes of 0x80 and above unchanged, since those bytes
    // compare as negative.
    if ((c >= 0 && c < 0x20) || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
      for (const char* e = escape; *e; ++e) safe.push_back(static_cast<Char>(*e));
    } else {
      safe.push_back(c);
    }
  }
  return safe;
}

}  // namespace

std::string SafeText(std::string_view text) { return Escaped(text); }
std::wstring SafeText(std::wstring_view text) { return Escaped(text); }

}  // namespace PalderSoftware
