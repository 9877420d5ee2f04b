/*
 * Parses virus-data files: a magic first line, a "key: value" header up to the first blank line,
 * then bracketed section names each followed by signature lines. CIdeParser is a line-at-a-time
 * state machine that fills an IdeFile and forwards each signature line to an IIdeSink. FeedLines
 * and FinishLines cut raw blocks into lines for it, carrying a split line across blocks. Parse
 * drives it over one in-memory string with CSectionText as the sink, so the lines land in
 * IdeSection::lines, while ReadIdeFile drives it over descriptor reads with the caller's sink. A
 * NUL byte anywhere makes the input invalid.
 */
#include "engine/IdeFile.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <unistd.h>

namespace SaviEngine {

namespace {

constexpr std::string_view kMagic = "VEXGARD-IDE 1";
// Section names accepted between brackets, compared after lowercasing, so "[NDB]" selects "ndb".
constexpr std::array<std::string_view, 10> kFormats = {"hdb", "hsb", "mdb", "msb", "ndb",
                                                       "ldb", "cdb", "fp",  "sfp", "ign2"};

// Narrows the view without copying, so the result is only valid as long as the caller's buffer.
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

// Case-insensitive; any other text leaves type unchanged and returns false.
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
  // The trailing %c catches anything after the seconds, and with the exact lengths below only two
  // shapes pass: "2024-02-29" gives 3 fields at 10 characters, "2024-02-29 12:00:00" gives 6 at
  // 19, while "2024-02-29 12:00" gives 5 and fails.
  int fields = std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &year, &month, &day, &hour, &minute,
                           &second, &tail);
  bool shapeOk = (fields == 3 && text.size() == 10) || (fields == 6 && text.size() == 19);
  if (!shapeOk || year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 ||
      second > 59 || hour < 0 || minute < 0 || second < 0)
    return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 and 2024 are leap years and 2100 is not, so "2100-02-29" is rejected
  // while "2000-02-29" passes.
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
  // timegm reads the fields as UTC rather than local time, and fills tm_wday, which gives
  // wDayOfWeek below.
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

// Up to 63 printable ASCII characters with no spaces; empty text passes, so an empty Version field
// gives an empty version.
bool PrintableVersion(std::string_view value) {
  if (value.size() > 63) return false;
  return std::all_of(value.begin(), value.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// One data file parsed a line at a time, so that the file never has to be
// held whole: the header into an IdeFile, each signature line to a sink.
class CIdeParser {
 public:
  // Without the body, the lines after the header are passed over.
  CIdeParser(IdeFile& out, IIdeSink& sink, std::string& reason, bool withBody)
      : m_out(out), m_sink(sink), m_reason(reason), m_withBody(withBody) {
    // Clears the output first, so a failed parse never leaves fields from an earlier file.
    out = IdeFile{};
  }
  // A line without its line end; false once the file is known to be invalid.
  bool Line(std::string_view line) {
    // Accepts CRLF line ends by dropping one trailing carriage return.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    switch (m_stage) {
      case Stage::kMagic:
        if (Trim(line) != kMagic) return Fail("missing first line \"VEXGARD-IDE 1\"");
        m_stage = Stage::kHeader;
        return true;
      case Stage::kHeader:
        // The first blank or whitespace-only line ends the header, and the required fields are
        // checked at that point.
        if (Trim(line).empty()) {
          m_stage = Stage::kBody;
          return HeaderComplete();
        }
        return HeaderLine(line);
      case Stage::kBody:
        // In header-only mode every body line is accepted unparsed, so bad sections or signatures
        // do not fail the header parse.
        return !m_withBody || BodyLine(Trim(line));
    }
    return false;
  }
  // After the last line: whether the whole file was valid.
  bool Finish() {
    // Empty input never leaves kMagic. A file that ends inside its header, with no blank line, is
    // still valid when Type and Released were both seen.
    if (m_stage == Stage::kMagic) return Fail("missing first line \"VEXGARD-IDE 1\"");
    return m_stage == Stage::kBody || HeaderComplete();
  }
  bool SinkFailed() const { return m_sinkFailed; }

 private:
  enum class Stage { kMagic, kHeader, kBody };

  bool Fail(std::string reason) {
    m_reason = std::move(reason);
    return false;
  }
  bool HeaderComplete() {
    // With neither field present, the reason names the Type field.
    if (!m_haveType || !m_haveDate) return Fail(m_haveType ? "no Released field" : "no Type field");
    return true;
  }
  bool HeaderLine(std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail("header line without a colon: " + std::string(line));
    // Split at the first colon, so a value such as "2024-01-01 12:00:00" keeps its own colons;
    // keys are trimmed and matched case-insensitively, and a repeated key overwrites the earlier
    // value.
    std::string key = Lower(Trim(line.substr(0, colon)));
    std::string_view value = Trim(line.substr(colon + 1));
    if (key == "type") {
      if (!ParseType(value, m_out.type)) return Fail("unknown type: " + std::string(value));
      m_haveType = true;
    } else if (key == "released") {
      if (!ParseDate(value, m_out.released, m_out.releasedUtc)) return Fail("bad release date: " + std::string(value));
      m_haveDate = true;
    } else if (key == "version") {
      if (!PrintableVersion(value)) return Fail("bad version text");
      m_out.version = std::string(value);
    }  // other header fields are informational
    return true;
  }
  bool BodyLine(std::string_view line) {
    // Blank lines and lines starting with '#' are skipped and are not counted as signatures.
    if (line.empty() || line.front() == '#') return true;
    if (line.front() == '[') {
      // At least one character must sit between the brackets, so "[]" fails here rather than as an
      // unknown format.
      if (line.size() < 3 || line.back() != ']') return Fail("bad section line: " + std::string(line));
      std::string format = Lower(line.substr(1, line.size() - 2));
      if (std::find(kFormats.begin(), kFormats.end(), format) == kFormats.end())
        return Fail("unknown signature format: " + format);
      auto& sections = m_out.sections;
      auto existing =
          std::find_if(sections.begin(), sections.end(), [&](const IdeSection& s) { return s.format == format; });
      // A section named again reopens its existing entry: "[ndb] ... [hdb] ... [ndb]" yields two
      // sections, the later ndb lines joining the first. An index is kept, not an iterator,
      // because later inserts can move the vector's elements.
      if (existing == sections.end()) existing = sections.insert(sections.end(), IdeSection{format, {}, 0});
      m_section = static_cast<size_t>(existing - sections.begin());
      return true;
    }
    if (m_section == kNone) return Fail("signature before any section");
    IdeSection& section = m_out.sections[m_section];
    ++section.count;
    // The line reaching the sink has already been trimmed in Line.
    if (m_sink.Add(m_section, section.format, line)) return true;
    // Recorded so ReadIdeFile can report kSinkFailed rather than kInvalid.
    m_sinkFailed = true;
    return Fail("the signature lines could not be stored");
  }

  static constexpr size_t kNone = static_cast<size_t>(-1);
  IdeFile& m_out;
  IIdeSink& m_sink;
  std::string& m_reason;
  bool m_withBody;
  Stage m_stage = Stage::kMagic;
  bool m_haveType = false;
  bool m_haveDate = false;
  size_t m_section = kNone;
  bool m_sinkFailed = false;
};

// Keeps the lines in the sections themselves.
class CSectionText final : public IIdeSink {
 public:
  explicit CSectionText(IdeFile& file) : m_file(file) {}
  // The parser creates a section's entry before passing any of its lines, so the index is in
  // range; the format argument is not needed here.
  bool Add(size_t section, const std::string&, std::string_view line) override {
    std::string& lines = m_file.sections[section].lines;
    lines.append(line);
    lines.push_back('\n');
    return true;
  }

 private:
  IdeFile& m_file;
};

// Hands the parser each line a block completes; a line the block leaves
// open waits in carry for the next block (or the end of the file).
bool FeedLines(std::string_view block, std::string& carry, CIdeParser& parser) {
  // Example: with blocks "ab\ncd" and "e\n", "ab" goes to the parser at once, "cd" waits in carry,
  // and the second block completes it as "cde". A block ending exactly in '\n' appends nothing,
  // leaving carry empty.
  for (size_t pos = 0;;) {
    size_t end = block.find('\n', pos);
    if (end == std::string_view::npos) {
      carry.append(block.substr(pos));
      return true;
    }
    std::string_view line = block.substr(pos, end - pos);
    bool ok;
    if (carry.empty()) {
      ok = parser.Line(line);
    } else {
      carry.append(line);
      ok = parser.Line(carry);
      carry.clear();
    }
    // Stops at the first rejected line; the rest of the block is never parsed.
    if (!ok) return false;
    pos = end + 1;
  }
}

bool FinishLines(std::string& carry, CIdeParser& parser) {
  // A last line without a line end is parsed before Finish; if that line fails, Finish is not
  // called and the line's reason stands.
  return (carry.empty() || parser.Line(carry)) && parser.Finish();
}

bool Parse(const std::string& text, IdeFile& out, std::string& reason, bool withBody) {
  CSectionText keep(out);
  CIdeParser parser(out, keep, reason, withBody);
  // Checked after the parser is built, so out has already been reset even when the text is binary.
  if (text.find('\0') != std::string::npos) {
    reason = "binary content";
    return false;
  }
  std::string carry;
  // The whole text is one block, so carry ends up holding at most the final unterminated line.
  return FeedLines(text, carry, parser) && FinishLines(carry, parser);
}

}  // namespace

bool IsDataFileName(const std::string& name) {
  size_t dot = name.rfind('.');
  // A name whose only dot comes first, such as ".ide", has no stem and is refused; the extension
  // is compared case-insensitively, so "daily.IDE" passes.
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = Lower(std::string_view(name).substr(dot + 1));
  return extension == "ide" || extension == "upd" || extension == "vdl";
}

bool ParseIdeHeader(const std::string& text, IdeFile& out, std::string& reason) {
  // Body lines are passed over, so sections stays empty and signatures are not checked.
  return Parse(text, out, reason, false);
}

bool ParseIdeFile(const std::string& text, IdeFile& out, std::string& reason) {
  return Parse(text, out, reason, true);
}

IdeRead ReadIdeFile(int fd, IdeFile& out, IIdeSink& sink, std::string& reason) {
  CIdeParser parser(out, sink, reason, true);
  // Both a sink refusal and an invalid line come out of the parser as false; the flag tells them
  // apart.
  auto invalid = [&] { return parser.SinkFailed() ? IdeRead::kSinkFailed : IdeRead::kInvalid; };
  // One 1 MiB buffer serves every read; the descriptor is read from its current offset and is
  // neither rewound nor closed here.
  std::vector<char> block(1 << 20);
  std::string carry;  // a line begun in an earlier block
  for (;;) {
    ssize_t got = ::read(fd, block.data(), block.size());
    // A read interrupted by a signal is simply retried.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      reason = "read failed";
      return IdeRead::kReadFailed;
    }
    if (got == 0) break;
    std::string_view chunk(block.data(), static_cast<size_t>(got));
    // Checked per block, so lines from blocks before the one holding a NUL may already have
    // reached the sink.
    if (std::memchr(chunk.data(), '\0', chunk.size())) {
      reason = "binary content";
      return IdeRead::kInvalid;
    }
    if (!FeedLines(chunk, carry, parser)) return invalid();
  }
  return FinishLines(carry, parser) ? IdeRead::kValid : invalid();
}

}  // namespace SaviEngine
