/*
 * Converts GUIDs to and from their braced hexadecimal text, and keeps one error description per
 * thread. A _com_error consumes that description when it is built. CoInitializeEx does nothing,
 * and ThrowIfFailed turns a failing HRESULT into a thrown _com_error.
 */
#include "common/platform/Com.h"

#include <cctype>
#include <cstdio>

#include "common/platform/ErrorText.h"

namespace PalderSoftware {

std::string GuidToString(const GUID& g) {
  char text[40];
  // The text is 38 characters plus the terminator, which fits in 40.
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::optional<GUID> GuidFromString(const std::string& input) {
  std::string text = input;
  // Braces are removed only when both are present on 38 characters; then the 36-character body
  // must remain.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Dashes must sit at 8, 13, 18 and 23 and every other character must be a hex digit, so the
    // stoul calls below cannot fail.
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  auto hex = [&](size_t pos, size_t len) { return std::stoul(text.substr(pos, len), nullptr, 16); };
  GUID g{};
  g.Data1 = static_cast<DWORD>(hex(0, 8));
  g.Data2 = static_cast<WORD>(hex(9, 4));
  g.Data3 = static_cast<WORD>(hex(14, 4));
  g.Data4[0] = static_cast<BYTE>(hex(19, 2));
  g.Data4[1] = static_cast<BYTE>(hex(21, 2));
  // The last group has 12 hex digits from position 24, read as 6 bytes at 24, 26, …, 34.
  for (size_t i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<BYTE>(hex(24 + 2 * i, 2));
  return g;
}

namespace {
thread_local std::optional<std::wstring> t_errorDescription;
}

void SetThreadErrorDescription(const std::wstring& description) { t_errorDescription = description; }

std::optional<std::wstring> TakeThreadErrorDescription() {
  auto taken = std::move(t_errorDescription);
  // Moving out of an optional leaves it engaged with an empty string, so the reset is what makes a
  // second take return nothing.
  t_errorDescription.reset();
  return taken;
}

void ClearThreadErrorDescription() { t_errorDescription.reset(); }

}  // namespace PalderSoftware

HRESULT CoInitializeEx(void*, DWORD) { return S_OK; }

_com_error::_com_error(HRESULT hr) : m_hr(hr) {
  // Taking the description clears it, so a later _com_error on this thread does not reuse it.
  if (auto description = PalderSoftware::TakeThreadErrorDescription()) m_description = *description;
}

std::string _com_error::ErrorMessage() const {
  // The HRESULT's bits are reinterpreted as a DWORD to look up the system text.
  return PalderSoftware::ErrorTextOfCode(static_cast<DWORD>(m_hr), PalderSoftware::ErrorStyle::TextOnly);
}

HRESULT ThrowIfFailed(HRESULT hr) {
  if (FAILED(hr)) throw _com_error(hr);
  return hr;
}
