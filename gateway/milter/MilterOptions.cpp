/*
 * Builds MilterOptions from argv in two passes. First the arguments are split into name/value
 * pairs and every --config file is read through ReadConfig. Then the remaining pairs go through
 * Apply, so they override whatever a file set. Apply is the one place that knows each option's
 * name, with ParseSize, ParseCount and ParseChoice checking the values. Parsing stops at the first
 * bad line or argument and leaves a one-line message in error.
 */
#include "gateway/milter/MilterOptions.h"

#include <cctype>
#include <fstream>
#include <map>

namespace VexgardMilter {
namespace {

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A size in bytes with an optional K, M or G (powers of 1024).
bool ParseSize(const std::string& text, std::uint64_t& size) {
  // Requiring a leading digit stops stoull from accepting leading spaces or a sign; given "-1",
  // stoull would wrap it to a huge value.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  size_t used = 0;
  unsigned long long value;
  try {
    value = std::stoull(text, &used);
  } catch (...) {
    return false;
  }
  // The unit must follow the digits directly. "50M" gives value 50, unit "m" and shift 20, so 50
  // << 20 = 52428800 bytes; "50 M" leaves the unit " m" and fails.
  std::string unit = Lower(text.substr(used));
  int shift = unit.empty() ? 0 : unit == "k" ? 10 : unit == "m" ? 20 : unit == "g" ? 30 : -1;
  // The value must still fit after shifting. With G, anything above 2^34 - 1 would lose high bits,
  // so it is refused; zero is refused as well.
  if (shift < 0 || value > (~0ull >> shift) || value == 0) return false;
  size = static_cast<std::uint64_t>(value) << shift;
  return true;
}

bool ParseCount(const std::string& text, int low, int high, int& value) {
  try {
    size_t used = 0;
    long parsed = std::stol(text, &used);
    // The whole text must be the number, so "10s" fails. With low 1 and high 3600, "0" and "3601"
    // fail too.
    if (used != text.size() || parsed < low || parsed > high) return false;
    value = static_cast<int>(parsed);
    return true;
  } catch (...) {
    return false;
  }
}

template <typename T>
bool ParseChoice(const std::string& text, const std::map<std::string, T>& choices, T& value) {
  // Choices match without regard to case, so "Quarantine" and "QUARANTINE" both select
  // OnInfected::Quarantine.
  auto found = choices.find(Lower(text));
  if (found == choices.end()) return false;
  value = found->second;
  return true;
}

// One option by name; false with the reason.
bool Apply(const std::string& name, const std::string& value, MilterOptions& options, std::string& error) {
  bool ok = true;
  if (name == "socket") {
    ok = !value.empty();
    // The value is stored even when it is refused; the false result ends parsing.
    options.socket = value;
  } else if (name == "plugin") {
    ok = !value.empty();
    options.plugin = value;
  } else if (name == "temp-folder") {
    ok = !value.empty() && value[0] == '/';
    options.tempFolder = value;
  } else if (name == "infected") {
    ok = ParseChoice<OnInfected>(value, {{"reject", OnInfected::Reject}, {"quarantine", OnInfected::Quarantine},
                                         {"discard", OnInfected::Discard}, {"accept", OnInfected::Accept}},
                                 options.infected);
  } else if (name == "not-scannable") {
    ok = ParseChoice<OnNotScannable>(value, {{"reject", OnNotScannable::Reject}, {"accept", OnNotScannable::Accept}},
                                     options.notScannable);
  } else if (name == "failure") {
    ok = ParseChoice<OnFailure>(
        value, {{"tempfail", OnFailure::TempFail}, {"reject", OnFailure::Reject}, {"accept", OnFailure::Accept}},
        options.failure);
  } else if (name == "max-size") {
    ok = ParseSize(value, options.maxMessageBytes);
  } else if (name == "progress-interval") {
    ok = ParseCount(value, 1, 3600, options.progressSeconds);
  } else if (name == "version-check-interval") {
    ok = ParseCount(value, 1, 3600, options.versionCheckSeconds);
  } else if (name == "log-level") {
    ok = ParseCount(value, 0, 9, options.logLevel);
  } else {
    error = "unknown option \"" + name + "\"";
    return false;
  }
  // This reason names the value and the option; ReadConfig then puts the file and line number in
  // front of it.
  if (!ok) error = "bad value \"" + value + "\" for " + name;
  return ok;
}

bool ReadConfig(const std::string& path, MilterOptions& options, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read the configuration file " + path;
    return false;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // A '#' anywhere ends the line, even one inside a value, so no value read from a file can
    // contain '#'.
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = Trim(line);
    if (line.empty()) continue;
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
      error = path + ":" + std::to_string(number) + ": expected \"name = value\"";
      return false;
    }
    // Name and value are each trimmed, so "max-size = 10M" and "max-size=10M" read the same.
    if (!Apply(Lower(Trim(line.substr(0, equals))), Trim(line.substr(equals + 1)), options, error)) {
      error = path + ":" + std::to_string(number) + ": " + error;
      return false;
    }
  }
  return true;
}

}  // namespace

bool ParseMilterOptions(const std::vector<std::string>& args, MilterOptions& options, std::string& error) {
  std::vector<std::pair<std::string, std::string>> given;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Every argument must start with "--" and carry a name; a bare "--" or a plain word stops
    // parsing.
    if (arg.rfind("--", 0) != 0 || arg.size() < 3) {
      error = "unexpected argument \"" + arg + "\"";
      return false;
    }
    size_t equals = arg.find('=');
    if (equals != std::string::npos) {
      given.emplace_back(arg.substr(2, equals - 2), arg.substr(equals + 1));
    } else if (i + 1 < args.size()) {
      given.emplace_back(arg.substr(2), args[++i]);
    } else {
      error = "option " + arg + " needs a value";
      return false;
    }
  }
  // Each --config is read in the order given, and options.config ends up holding the last one.
  for (const auto& [name, value] : given) {
    if (name != "config") continue;
    options.config = value;
    if (!ReadConfig(value, options, error)) return false;
  }
  // In this second pass, command-line values land after every file, so they win. An option given
  // twice keeps its last value.
  for (const auto& [name, value] : given)
    if (name != "config" && !Apply(name, value, options, error)) return false;
  return true;
}

const char* MilterUsage() {
  return "usage: vexgard-milter [--config FILE] [--socket SOCKET] [--plugin PATH]\n"
         "                      [--infected reject|quarantine|discard|accept]\n"
         "                      [--not-scannable reject|accept] [--failure tempfail|reject|accept]\n"
         "                      [--max-size BYTES[K|M|G]] [--progress-interval SECONDS]\n"
         "                      [--temp-folder DIR] [--version-check-interval SECONDS]\n"
         "                      [--log-level L]\n"
         "Scans every message Postfix hands over through the scanner plug-in. SOCKET in\n"
         "libmilter's notation: unix:/path or inet:PORT@127.0.0.1.\n";
}

}  // namespace VexgardMilter
