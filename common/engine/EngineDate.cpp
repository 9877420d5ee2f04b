#include "common/engine/EngineDate.h"

#include <ctime>

namespace PalderSoftware {

std::int64_t EngineDateToTime(const SYSTEMTIME& date) {
  if (date.wYear < 1900) return 0;
  std::tm local{};
  local.tm_year = date.wYear - 1900;
  local.tm_mon = date.wMonth - 1;
  local.tm_mday = date.wDay;
  local.tm_hour = date.wHour;
  local.tm_min = date.wMinute;
  local.tm_sec = date.wSecond;
  local.tm_isdst = -1;
  std::time_t t = std::mktime(&local);
  return t == static_cast<std::time_t>(-1) ? 0 : static_cast<std::int64_t>(t);
}

}  // namespace PalderSoftware
