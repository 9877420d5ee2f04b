#pragma once
// General failures with a printf-style formatted message.
#include <string>

#include "common/base/ExceptionBase.h"

class CPalderException : public ExceptionBase {
 public:
  explicit CPalderException(std::string message) : ExceptionBase(0, std::move(message)) {}
  // Formats like printf; the code is 0.
  static CPalderException Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static CPalderException FormatWithCode(DWORD code, const char* format, ...)
      __attribute__((format(printf, 2, 3)));
};
