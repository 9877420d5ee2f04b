#pragma once
// The failure of a CSimpleFile operation: the operation's prefix and the
// system's text for the Win32 error, which is also the code.
#include "common/base/ExceptionBase.h"

class CSimpleFileEx : public ExceptionBase {
 public:
  CSimpleFileEx(DWORD code, std::string message) : ExceptionBase(code, std::move(message)) {}
};
