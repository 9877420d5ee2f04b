/*
 * Converts a service time to local broken-down time and formats it; wcsftime returns 0 when the
 * text would not fit, which yields an empty string.
 */
#include "config/TimeText.h"

#include <ctime>
#include <cwchar>

namespace PalderSoftware {

std::wstring LocalTimeText(std::int64_t seconds, const wchar_t* format) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&time, &local) == nullptr) return L"";
  wchar_t buffer[128];
  const size_t length = std::wcsftime(buffer, sizeof buffer / sizeof buffer[0], format, &local);
  return std::wstring(buffer, length);
}

}  // namespace PalderSoftware
