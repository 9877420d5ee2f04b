#pragma once
// A control-interface call that could not be made, and an element access out
// of range in a client array.
#include "common/base/ExceptionBase.h"

class CRPCException : public ExceptionBase {
 public:
  CRPCException(DWORD code, std::string message) : ExceptionBase(code, std::move(message)) {}
};

namespace PalderSoftware::RPCClient {

class CRPCClientArrayException : public ExceptionBase {
 public:
  CRPCClientArrayException(DWORD code, std::string message) : ExceptionBase(code, std::move(message)) {}
};

}  // namespace PalderSoftware::RPCClient
