/*
 * Turns error codes into text: socket codes through a fixed table of Winsock constant names, any
 * other code through the system's message for it. ErrorTextOfCode puts a decimal or hexadecimal
 * number before that text, ComErrorDescription prefers the thread's pending COM description, and
 * the Win32ErrorText pair and SystemDescription render system messages cut at the first carriage
 * return or trimmed at the right.
 */
#include "common/platform/ErrorText.h"

#include <map>

#include "common/platform/Com.h"
#include "common/text/StringConversion.h"
#include "common/text/StringFormat.h"
#include "common/platform/Win32Errors.h"
#include "common/text/TrimText.h"

namespace PalderSoftware {
namespace {

const std::map<DWORD, const char*>& WinsockNames() {
  // Built once, on the first call, by the lambda; later calls share the same map.
  static const std::map<DWORD, const char*> names = [] {
    std::map<DWORD, const char*> m = {
        {10000, "WSABASEERR"}, {10004, "WSAEINTR"},  {10009, "WSAEBADF"},
        {10013, "WSAEACCES"},  {10014, "WSAEFAULT"}, {10022, "WSAEINVAL"},
        {10024, "WSAEMFILE"},
    };
    // The names of the unbroken run of codes 10035 to 10071, in code order; the static_assert
    // stops the build when a name is added or lost.
    static const char* const from10035[] = {
        "WSAEWOULDBLOCK", "WSAEINPROGRESS",  "WSAEALREADY",     "WSAENOTSOCK",
        "WSAEDESTADDRREQ", "WSAEMSGSIZE",    "WSAEPROTOTYPE",   "WSAENOPROTOOPT",
        "WSAEPROTONOSUPPORT", "WSAESOCKTNOSUPPORT", "WSAEOPNOTSUPP", "WSAEPFNOSUPPORT",
        "WSAEAFNOSUPPORT", "WSAEADDRINUSE",  "WSAEADDRNOTAVAIL", "WSAENETDOWN",
        "WSAENETUNREACH",  "WSAENETRESET",   "WSAECONNABORTED", "WSAECONNRESET",
        "WSAENOBUFS",      "WSAEISCONN",     "WSAENOTCONN",     "WSAESHUTDOWN",
        "WSAETOOMANYREFS", "WSAETIMEDOUT",   "WSAECONNREFUSED", "WSAELOOP",
        "WSAENAMETOOLONG", "WSAEHOSTDOWN",   "WSAEHOSTUNREACH", "WSAENOTEMPTY",
        "WSAEPROCLIM",     "WSAEUSERS",      "WSAEDQUOT",       "WSAESTALE",
        "WSAEREMOTE"};
    static_assert(sizeof from10035 / sizeof from10035[0] == 10071 - 10035 + 1);
    // Index i names code 10035 + i: index 0 gives 10035, and index 36 gives 10071.
    for (DWORD i = 0; i <= 10071 - 10035; ++i) m[10035 + i] = from10035[i];
    m[10091] = "WSASYSNOTREADY";
    m[10092] = "WSAVERNOTSUPPORTED";
    m[10093] = "WSANOTINITIALISED";
    m[10101] = "WSAEDISCON";
    m[11001] = "WSAHOST_NOT_FOUND";
    m[11002] = "WSATRY_AGAIN";
    m[11003] = "WSANO_RECOVERY";
    m[11004] = "WSANO_DATA";
    return m;
  }();
  return names;
}

// Keeps only what comes before the first '\r'; text without one comes back whole.
std::string CutAtCarriageReturn(std::string text) {
  auto cr = text.find('\r');
  if (cr != std::string::npos) text.resize(cr);
  return text;
}

}  // namespace

std::optional<std::string> WinsockErrorName(DWORD code) {
  const auto& names = WinsockNames();
  auto it = names.find(code);
  if (it == names.end()) return std::nullopt;
  return std::string(it->second);
}

std::string ErrorTextOfCode(DWORD code, ErrorStyle style) {
  std::string text;
  // A Winsock name is used even when the system also has a message for the code.
  if (auto name = WinsockErrorName(code)) {
    text = *name;
  } else {
    text = SystemMessageText(code).value_or("unknown error");
  }
  // Automatic picks by size: 10061 is at most 0xFFFF, so decimal "10061 - WSAECONNREFUSED";
  // 0x80070005 is above it, so hexadecimal. TextOnly reaches the default branch.
  if (style == ErrorStyle::Automatic) style = code > 0xFFFF ? ErrorStyle::Hexadecimal : ErrorStyle::Decimal;
  switch (style) {
    case ErrorStyle::Decimal: return FormatString("%u - %s", static_cast<unsigned>(code), text.c_str());
    case ErrorStyle::Hexadecimal: return FormatString("0x%08x - %s", static_cast<unsigned>(code), text.c_str());
    default: return text;
  }
}

std::string ComErrorDescription(HRESULT code) {
  auto description = TakeThreadErrorDescription();
  // An empty description is passed over like a missing one, and the code's text is used instead.
  if (description && !description->empty()) return NarrowFromWide(*description);
  return ErrorTextOfCode(static_cast<DWORD>(code), ErrorStyle::Automatic);
}

std::string Win32ErrorText(const std::string& prefix, DWORD code) {
  std::string message = SystemMessageText(code).value_or("Unknown Error");
  return CutAtCarriageReturn(
      FormatString("%s: 0x%08x - %s", prefix.c_str(), static_cast<unsigned>(code), message.c_str()));
}

// Cuts twice: the narrow tail at its first '\r', then the whole result, so a '\r' in the prefix
// also ends the text.
std::wstring Win32ErrorText(const std::wstring& prefix, DWORD code) {
  std::string message = SystemMessageText(code).value_or("Unknown Error");
  std::string tail = CutAtCarriageReturn(FormatString("0x%08x - %s", static_cast<unsigned>(code), message.c_str()));
  std::wstring out = prefix + L": " + WideFromNarrow(tail);
  auto cr = out.find(L'\r');
  if (cr != std::wstring::npos) out.resize(cr);
  return out;
}

// Unlike ErrorTextOfCode, this never looks up Winsock names.
std::string SystemDescription(DWORD code) {
  return TrimRight(SystemMessageText(code).value_or("Unknown Error"));
}

}  // namespace PalderSoftware
