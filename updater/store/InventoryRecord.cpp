/*
 * Turns an EngineInventory into tab-separated text and back. InventoryToText writes one engine
 * line, then one ide line per data file, and passes every text field through Escape.
 * InventoryFromText splits each line with Fields, undoes the escapes with Unescape and checks
 * every number with Number. All helpers throw through Malformed, so any deviation ends the read
 * with one exception rather than a partial inventory.
 */
#include "updater/store/InventoryRecord.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "common/base/PalderException.h"
#include "common/text/StringConversion.h"

namespace PalderSoftware {
namespace {

// Works on UTF-8 bytes, so multibyte sequences pass through untouched. Only the backslash and the
// three characters that could end a field or a line are escaped; a tab, for example, becomes a
// backslash followed by t.
std::string Escape(const std::wstring& wide) {
  std::string text = WideToUtf8(wide);
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

[[noreturn]] void Malformed(const char* why) {
  throw CPalderException::Format("The engine's inventory cannot be read: %s", why);
}

// Undoes Escape. A backslash must be followed by one of the four letters Escape writes, so a lone
// trailing backslash, or an escape such as backslash x, throws. The bytes are turned back into
// wide text only after every escape has been resolved.
std::wstring Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out += field[i];
      continue;
    }
    if (++i == field.size()) Malformed("a field ends in an escape");
    switch (field[i]) {
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      default: Malformed("an unknown escape");
    }
  }
  std::wstring wide;
  if (!TryUtf8ToWide(out, wide)) Malformed("a field is not valid text");
  return wide;
}

// Splits at every tab and always returns at least one field, so fields[0] is safe even for an
// empty line. The text a, tab, tab, b gives three fields, the middle one empty.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// The 20-character cap fits the longest signed 64-bit number together with its minus sign. strtoll
// sets ERANGE on overflow, and end must reach the terminator, so trailing text such as 12x is
// refused.
std::int64_t Number(const std::string& field, std::int64_t low, std::int64_t high) {
  if (field.empty() || field.size() > 20) Malformed("a number is missing or too long");
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(field.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) Malformed("a number is out of range");
  return value;
}

}  // namespace

std::string InventoryToText(const EngineInventory& inventory) {
  std::ostringstream out;
  const EngineInfo& info = inventory.info;
  out << "engine\t" << Escape(info.engineVersion) << '\t' << Escape(info.datVersion) << '\t' << info.threatsDetected
      << '\t' << info.releaseDate << '\t' << (inventory.dataOld ? 1 : 0) << '\n';
  for (const IdeDetails& ide : inventory.ides)
    out << "ide\t" << Escape(ide.name) << '\t' << Escape(ide.type) << '\t' << ide.releaseDate << '\t'
        << Escape(ide.state) << '\n';
  return out.str();
}

// The engine line must come first and appear only once. An ide line before it, a second engine
// line, a wrong field count or an unknown tag all throw. Empty text yields no lines and throws for
// naming no engine.
EngineInventory InventoryFromText(const std::string& text) {
  EngineInventory inventory;
  std::istringstream lines(text);
  bool sawEngine = false;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields = Fields(line);
    if (fields[0] == "engine" && fields.size() == 6 && !sawEngine) {
      inventory.info.engineVersion = Unescape(fields[1]);
      inventory.info.datVersion = Unescape(fields[2]);
      // The range check keeps the cast to DWORD lossless.
      inventory.info.threatsDetected = static_cast<DWORD>(Number(fields[3], 0, 0xFFFFFFFFll));
      inventory.info.releaseDate = Number(fields[4], INT64_MIN + 1, INT64_MAX);
      inventory.dataOld = Number(fields[5], 0, 1) == 1;
      sawEngine = true;
    } else if (fields[0] == "ide" && fields.size() == 5 && sawEngine) {
      // The cap is checked before each line is added, so exactly kMaxInventoryFiles ide lines are
      // accepted and the next one throws.
      if (inventory.ides.size() >= kMaxInventoryFiles) Malformed("it lists too many data files");
      inventory.ides.push_back({Unescape(fields[1]), Unescape(fields[2]), Number(fields[3], INT64_MIN + 1, INT64_MAX),
                                Unescape(fields[4])});
    } else {
      Malformed("a line is not an inventory record");
    }
  }
  if (!sawEngine) Malformed("it names no engine");
  return inventory;
}

}  // namespace PalderSoftware
