/*
 * Builds formatted narrow and wide strings from printf-style formats with no fixed length cap. The
 * narrow path measures the output with a dry vsnprintf pass, then formats into a buffer of exactly
 * that size. The wide path retries vswprintf with a buffer that doubles until the text fits or a
 * size limit is reached.
 */
#include "common/text/StringFormat.h"

#include <cstdio>
#include <cwchar>
#include <vector>

namespace PalderSoftware {

std::string FormatStringV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // The measuring pass consumes a copy so that args stays usable for the real pass; for example
  // "%d" with 42 gives needed 2.
  int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // Both empty output and an encoding error land here, and each gives an empty string.
  if (needed <= 0) return {};
  // One extra character makes room for the terminator vsnprintf writes; the resize below then
  // drops it.
  std::string out(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(needed));
  return out;
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = FormatStringV(format, args);
  va_end(args);
  return out;
}

std::wstring FormatWideV(const wchar_t* format, va_list args) {
  // vswprintf reports no needed length, so grow until the text fits.
  std::vector<wchar_t> buffer(256);
  for (;;) {
    va_list copy;
    va_copy(copy, args);
    int written = std::vswprintf(buffer.data(), buffer.size(), format, copy);
    va_end(copy);
    if (written >= 0) return std::wstring(buffer.data(), static_cast<size_t>(written));
    // The last size tried is 1<<20 characters, which is 256 doubled twelve times; past that the
    // call gives up with an empty string.
    if (buffer.size() >= (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace PalderSoftware
