/*
 * Builds and throws a CRegKeyException from a Win32 code and a printf-style wide message. A zero
 * code returns without throwing.
 */
#include "common/registry/RegKeyException.h"

#include <cstdarg>

#include "common/platform/ErrorText.h"
#include "common/text/StringConversion.h"
#include "common/text/StringFormat.h"

namespace PalderSoftware {

void CRegKeyException::Raise(DWORD code, const wchar_t* format, ...) {
  if (code == 0) return;
  va_list args;
  va_start(args, format);
  std::wstring message = FormatWideV(format, args);
  va_end(args);
  // The cut counts wchar_t units and happens before the conversion to UTF-8.
  if (message.size() > 512) message.resize(512);
  std::string description = SystemDescription(code);
  std::string text = WideToUtf8(message) + ", " + std::to_string(code) + " - " + description;
  throw CRegKeyException(code, std::move(text));
}

}  // namespace PalderSoftware
