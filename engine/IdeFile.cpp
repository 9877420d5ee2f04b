#include "engine/IdeFile.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <string_view>

namespace SaviEngine {

namespace {

constexpr std::string_view kMagic = "VEXGARD-IDE 1";
constexpr std::array<std::string_view, 10> kFormats = {"hdb", "hsb", "mdb", "msb", "ndb",
                                                       "ldb", "cdb", "fp",  "sfp", "ign2"};

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool ParseType(std::string_view value, DWORD& type) {
  std::string upper = Lower(value);
  if (upper == "ide") type = SAVI_DATA_TYPE_IDE;
  else if (upper == "upd") type = SAVI_DATA_TYPE_UPD;
  else if (upper == "vdl") type = SAVI_DATA_TYPE_VDL;
  else if (upper == "main") type = SAVI_DATA_TYPE_MAIN;
  else return false;
  return true;
}

// "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS", a real calendar date from 1970 on.
bool ParseDate(std::string_view value, SYSTEMTIME& date, std::time_t& utc) {
  std::string text(value);
  int year, month, day, hour = 0, minute = 0, second = 0;
  char tail = 0;
  int fields = std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &year, &month, &day, &hour, &minute,
                           &second, &tail);
  bool shapeOk = (fields == 3 && text.size() == 10) || (fields == 6 && text.size() == 19);
  if (!shapeOk || year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 ||
      second > 59 || hour < 0 || minute < 0 || second < 0)
    return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int monthDays = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > monthDays) return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  utc = timegm(&tm);
  date.wYear = static_cast<WORD>(year);
  date.wMonth = static_cast<WORD>(month);
  date.wDay = static_cast<WORD>(day);
  date.wHour = static_cast<WORD>(hour);
  date.wMinute = static_cast<WORD>(minute);
  date.wSecond = static_cast<WORD>(second);
  date.wMilliseconds = 0;
  date.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  return true;
}

bool PrintableVersion(std::string_view value) {
  if (value.size() > 63) return false;
  return std::all_of(value.begin(), value.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

bool Parse(const std::string& text, IdeFile& out, std::string& reason, bool withBody);

}  // namespace

bool IsDataFileName(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = Lower(std::string_view(name).substr(dot + 1));
  return extension == "ide" || extension == "upd" || extension == "vdl";
}

bool ParseIdeHeader(const std::string& text, IdeFile& out, std::string& reason) {
  return Parse(text, out, reason, false);
}

bool ParseIdeFile(const std::string& text, IdeFile& out, std::string& reason) {
  return Parse(text, out, reason, true);
}

namespace {

// The lines of a text, one at a time, without their line ends ("\n" or
// "\r\n"); the text is never copied.
class CLineReader {
 public:
  explicit CLineReader(std::string_view text) : m_rest(text), m_done(text.empty()) {}
  bool Next(std::string_view& line) {
    if (m_done) return false;
    size_t end = m_rest.find('\n');
    line = m_rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (end == std::string_view::npos) {
      m_done = true;
    } else {
      m_rest.remove_prefix(end + 1);
      m_done = m_rest.empty();
    }
    return true;
  }

 private:
  std::string_view m_rest;
  bool m_done;
};

// The bytes each known section's lines will take, so that each is allocated
// once: a data file of a million signatures is then held once more, not
// three times over while its sections grow.
std::vector<std::pair<std::string, size_t>> SectionSizes(CLineReader reader) {
  std::vector<std::pair<std::string, size_t>> sizes;
  std::pair<std::string, size_t>* current = nullptr;
  for (std::string_view raw; reader.Next(raw);) {
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[' && line.size() >= 3 && line.back() == ']') {
      std::string format = Lower(line.substr(1, line.size() - 2));
      auto found = std::find_if(sizes.begin(), sizes.end(), [&](const auto& s) { return s.first == format; });
      current = found != sizes.end() ? &*found : &sizes.emplace_back(format, 0);
    } else if (current) {
      current->second += line.size() + 1;
    }
  }
  return sizes;
}

bool Parse(const std::string& text, IdeFile& out, std::string& reason, bool withBody) {
  out = IdeFile{};
  if (text.find('\0') != std::string::npos) {
    reason = "binary content";
    return false;
  }
  CLineReader reader(text);
  std::string_view first;
  if (!reader.Next(first) || Trim(first) != kMagic) {
    reason = "missing first line \"VEXGARD-IDE 1\"";
    return false;
  }
  bool haveType = false, haveDate = false;
  for (std::string_view line; reader.Next(line) && !Trim(line).empty();) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      reason = "header line without a colon: " + std::string(line);
      return false;
    }
    std::string key = Lower(Trim(line.substr(0, colon)));
    std::string_view value = Trim(line.substr(colon + 1));
    if (key == "type") {
      if (!ParseType(value, out.type)) {
        reason = "unknown type: " + std::string(value);
        return false;
      }
      haveType = true;
    } else if (key == "released") {
      if (!ParseDate(value, out.released, out.releasedUtc)) {
        reason = "bad release date: " + std::string(value);
        return false;
      }
      haveDate = true;
    } else if (key == "version") {
      if (!PrintableVersion(value)) {
        reason = "bad version text";
        return false;
      }
      out.version = std::string(value);
    }  // other header fields are informational
  }
  if (!haveType || !haveDate) {
    reason = haveType ? "no Released field" : "no Type field";
    return false;
  }
  if (!withBody) return true;
  std::vector<std::pair<std::string, size_t>> sizes = SectionSizes(reader);
  IdeSection* section = nullptr;
  for (std::string_view raw; reader.Next(raw);) {
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.size() < 3 || line.back() != ']') {
        reason = "bad section line: " + std::string(line);
        return false;
      }
      std::string format = Lower(line.substr(1, line.size() - 2));
      if (std::find(kFormats.begin(), kFormats.end(), format) == kFormats.end()) {
        reason = "unknown signature format: " + format;
        return false;
      }
      auto existing = std::find_if(out.sections.begin(), out.sections.end(),
                                   [&](const IdeSection& s) { return s.format == format; });
      if (existing == out.sections.end()) {
        section = &out.sections.emplace_back(IdeSection{format, {}, 0});
        auto size = std::find_if(sizes.begin(), sizes.end(), [&](const auto& s) { return s.first == format; });
        if (size != sizes.end()) section->lines.reserve(size->second);
      } else {
        section = &*existing;
      }
      continue;
    }
    if (!section) {
      reason = "signature before any section";
      return false;
    }
    section->lines.append(line);
    section->lines.push_back('\n');
    ++section->count;
  }
  return true;
}

}  // namespace

}  // namespace SaviEngine
