#pragma once
// A command line that a tool cannot take: the tool prints the message and
// points to its help.
#include <string>

#include "common/base/ExceptionBase.h"

namespace PalderSoftware {

class CUsageError : public ExceptionBase {
 public:
  static constexpr DWORD kInvalidParameter = 87;
  explicit CUsageError(std::string message) : ExceptionBase(kInvalidParameter, std::move(message)) {}
};

}  // namespace PalderSoftware
