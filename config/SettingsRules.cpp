/*
 * Checks and mappings for the Settings page's values, written as plain functions over numbers and
 * wide strings.
 */
#include "config/SettingsRules.h"

#include <cwctype>
#include <regex>

#include "config/VexconfTexts.h"

namespace PalderSoftware {

using namespace VexconfTexts;

const IntervalChoice kIntervalChoices[4] = {{kHourly, 3600}, {kEvery30, 1800}, {kEvery15, 900}, {kEvery10, 600}};

// The list runs from longest to shortest, so the last match is the smallest interval not below
// seconds. Examples: 1200 gives 1; 600 or 5 gives 3; 7200 matches none and -1 turns huge as
// unsigned, both giving 0.
int IntervalPosition(std::int64_t seconds) {
  int position = 0;
  for (int i = 0; i < 4; ++i)
    if (static_cast<std::uint64_t>(kIntervalChoices[i].seconds) >= static_cast<std::uint64_t>(seconds)) position = i;
  return position;
}

bool PortAccepted(bool useProxy, std::int64_t port) { return !useProxy || (port >= 1 && port <= 65535); }

std::wstring TrimWhite(const std::wstring& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && std::iswspace(static_cast<wint_t>(text[first]))) ++first;
  while (last > first && std::iswspace(static_cast<wint_t>(text[last - 1]))) --last;
  return text.substr(first, last - first);
}

bool IsValidDnsOverride(const std::wstring& text) {
  // At most three digits per group, so stol cannot overflow; leading zeros pass, as in 010.0.0.1.
  static const std::wregex kAddress(L"([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})");
  std::wsmatch groups;
  if (!std::regex_match(text, groups, kAddress)) return false;
  for (int i = 1; i <= 4; ++i) {
    const long value = std::stol(groups[i].str(), nullptr, 10);
    if (value > 255 || (i == 1 && value < 1)) return false;
  }
  return true;
}

}  // namespace PalderSoftware
