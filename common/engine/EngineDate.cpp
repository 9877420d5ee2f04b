#include "common/engine/EngineDate.h"

#include <ctime>
#include <mutex>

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
  // mktime reads the time zone again on every call and replaces the C
  // library's copy of it: calls from several scanner objects at once take
  // turns, so no thread reads that copy while another replaces it.
  static std::mutex zoneLock;
  std::time_t t;
  {
    std::lock_guard<std::mutex> guard(zoneLock);
    t = std::mktime(&local);
  }
  return t == static_cast<std::time_t>(-1) ? 0 : static_cast<std::int64_t>(t);
}

}  // namespace PalderSoftware
