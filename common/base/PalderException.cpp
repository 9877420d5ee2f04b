/*
 * Builds CPalderException messages from printf-style formats through FormatStringV. Format leaves
 * the code at the constructor's 0. FormatWithCode sets the code after construction, because the
 * only constructor fixes it at 0.
 */
#include "common/base/PalderException.h"

#include "common/text/StringFormat.h"

CPalderException CPalderException::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = PalderSoftware::FormatStringV(format, args);
  va_end(args);
  return CPalderException(std::move(text));
}

CPalderException CPalderException::FormatWithCode(DWORD code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = PalderSoftware::FormatStringV(format, args);
  va_end(args);
  CPalderException e(std::move(text));
  // Assigned directly, since m_code is a protected member of ExceptionBase.
  e.m_code = code;
  return e;
}
