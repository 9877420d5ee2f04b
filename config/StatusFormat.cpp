/*
 * Turns the service's raw values into the Status page's texts; times go through LocalTimeText with
 * the named formats.
 */
#include "config/StatusFormat.h"

#include "config/TimeText.h"
#include "config/VexconfTexts.h"

namespace PalderSoftware {

using namespace VexconfTexts;

std::wstring UpdateTimeText(std::int64_t seconds) {
  return seconds == 0 ? std::wstring() : LocalTimeText(seconds, kUpdateTime);
}

std::wstring OneLine(std::wstring text) {
  for (wchar_t& c : text)
    if (c == L'\r' || c == L'\n') c = L' ';
  return text;
}

std::wstring LogText(const std::vector<SophosLogEntry>& entries) {
  std::wstring text;
  for (size_t i = 0; i < entries.size(); ++i) {
    // The separator goes before every entry but the first; the final kLineEnd is added once after
    // the loop.
    if (i > 0) text += kLineEnd;
    text += LocalTimeText(entries[i].time, kLogTime);
    text += kLogSeparator;
    text += entries[i].message;
  }
  return text + kLineEnd;
}

std::wstring ThreatsText(std::int32_t threats) { return std::to_wstring(threats); }

}  // namespace PalderSoftware
