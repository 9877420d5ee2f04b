#pragma once
// The base of the system's own exceptions: a 32-bit error code and an 8-bit
// message. Thrown by value, caught by reference; reporters use Message().
#include <string>

#include "common/base/Win32Types.h"

class ExceptionBase {
 public:
  ExceptionBase() = default;
  ExceptionBase(DWORD code, std::string message) : m_code(code), m_message(std::move(message)) {}
  explicit ExceptionBase(std::string message) : m_message(std::move(message)) {}
  virtual ~ExceptionBase() = default;

  DWORD Code() const { return m_code; }
  const std::string& Message() const { return m_message; }

 protected:
  DWORD m_code = 0;
  std::string m_message;
};
