#pragma once
// The failure of a registry operation: the operation's message, the Win32
// code and the system's description, as "message, code - description".
#include "common/base/ExceptionBase.h"

namespace PalderSoftware {

class CRegKeyException : public ExceptionBase {
 public:
  CRegKeyException(DWORD code, std::string message) : ExceptionBase(code, std::move(message)) {}

  // Formats the wide message (cut at 512 characters), joins it with the code
  // and its description and throws. A zero code throws nothing.
  static void Raise(DWORD code, const wchar_t* format, ...);
};

}  // namespace PalderSoftware
