#pragma once
// The failure of an XML document operation.
#include "common/base/ExceptionBase.h"

namespace PalderSoftware {

class CXMLException : public ExceptionBase {
 public:
  explicit CXMLException(std::string message) : ExceptionBase(0, std::move(message)) {}
  CXMLException(HRESULT hr, std::string message) : ExceptionBase(static_cast<DWORD>(hr), std::move(message)) {}
};

}  // namespace PalderSoftware
