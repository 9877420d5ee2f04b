/*
 * Splits the seconds into days, hours, minutes and seconds, each part being the remainder after
 * the larger units, and joins the non-zero parts with ", ".
 */
#include "updater/context/DurationText.h"

#include <vector>

namespace PalderSoftware {

std::string DurationText(QWORD seconds) {
  QWORD minutes = seconds / 60;
  QWORD hours = minutes / 60;
  QWORD days = hours / 24;
  std::vector<std::string> parts;
  // For 90000 seconds there are 1500 minutes, 25 hours and 1 day, which gives "1 day, 1 hours".
  if (days >= 2) parts.push_back(std::to_string(days) + " days");
  if (days == 1) parts.push_back("1 day");
  if (hours - 24 * days >= 1) parts.push_back(std::to_string(hours - 24 * days) + " hours");
  if (minutes - 60 * hours >= 1) parts.push_back(std::to_string(minutes - 60 * hours) + " mins");
  if (seconds - 60 * minutes >= 1) parts.push_back(std::to_string(seconds - 60 * minutes) + " secs");
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

}  // namespace PalderSoftware
