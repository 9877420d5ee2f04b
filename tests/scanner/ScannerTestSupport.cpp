/*
 * Implements the shared scanner-test helpers: a logger that records formatted lines under a mutex,
 * thin wrappers that turn scanner interface calls into plain outcome structs, and a fixture that
 * lays out an install under a temporary root and writes its settings to the product key. A test
 * builds a CScannerInstall, adds engine folders with AddEngine, then Publish writes the values
 * naming one of them. The fixture's FakeClock is set as the scanner clock only while the fixture
 * lives, so PassFullCheck moves time for every scanner at once.
 */
#include "scanner/ScannerTestSupport.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/registry/ProductKey.h"
#include "common/registry/RegistryKey.h"
#include "common/text/StringConversion.h"
#include "scanner/SophosScannerEx.h"

namespace VexgardTest {

using namespace PalderSoftware;

void CRecordingLogger::Log(std::int32_t level, const char* format, ...) {
  // Formatting happens before the lock, so only the append is serialised; vsnprintf cuts longer
  // text to 8191 characters plus the terminator.
  char text[8192];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard<std::mutex> guard(m_lock);
  m_lines.push_back(std::to_string(level) + " " + text);
}

std::vector<std::string> CRecordingLogger::Lines() const {
  std::lock_guard<std::mutex> guard(m_lock);
  // Returns a copy taken under the lock, so callers can walk it while other threads keep logging.
  return m_lines;
}

// Works on a snapshot, so a count taken during a scan storm reflects only lines logged up to that
// moment.
size_t CRecordingLogger::Count(const std::string& text) const { return CountLines(Lines(), text); }

void CRecordingLogger::Clear() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_lines.clear();
}

ScannerPtr NewScanner(bool extended) {
  if (extended) return ScannerPtr(static_cast<Vexscan::IScanner*>(new CSophosScannerEx));
  return ScannerPtr(static_cast<Vexscan::IScanner*>(new CSophosScanner));
}

ScanOutcome Scan(Vexscan::IScanner& scanner, const std::string& path) {
  Vexscan::CScannerString virus;
  Vexscan::CScannerString message;
  ScanOutcome outcome;
  outcome.code = scanner.ScanFile(path.c_str(), &virus, &message);
  // Copied into std::string here because virus and message are locals that end with this call.
  outcome.virus = virus.c_str();
  outcome.message = message.c_str();
  return outcome;
}

ScanOutcome ScanAndClean(Vexscan::IScanner& scanner, const std::string& path) {
  Vexscan::CScannerString message;
  ScanOutcome outcome;
  outcome.code = scanner.ScanAndCleanFile(path.c_str(), &message);
  outcome.message = message.c_str();
  return outcome;
}

int Initialise(Vexscan::IScanner& scanner, std::string* error, Vexscan::ScannerInfo* info) {
  Vexscan::ScannerHostConfig config;
  Vexscan::ScannerInfo scratch;
  Vexscan::CScannerString text;
  // scratch receives the info when the caller passes none; the error text is copied out whatever
  // the result.
  int result = scanner.Initialise(&config, info ? info : &scratch, &text);
  if (error) *error = text.c_str();
  return result;
}

CScannerInstall::CScannerInstall() {
  install = root / "opt/vexgard";
  files = root / "files";
  // create_directories also makes the install folder itself, since Temp lies inside it.
  std::filesystem::create_directories(install + "/Temp");
  std::filesystem::create_directories(files);
  SetString("InstallPath", install);
  SetScannerClock(&clock);
}

CScannerInstall::~CScannerInstall() { SetScannerClock(nullptr); }

std::string CScannerInstall::AddEngine(const std::string& name, const std::string& library,
                                       const std::map<std::string, std::string>& data) {
  std::string folder = install + "/Engine/" + name;
  std::filesystem::create_directories(folder);
  // Overwriting lets a test call AddEngine again with the same name to replace the library.
  std::filesystem::copy_file(library, folder + "/savi.so", std::filesystem::copy_options::overwrite_existing);
  for (const auto& [file, content] : data) WriteFile(folder + "/" + file, content);
  return folder;
}

void CScannerInstall::Publish(const std::string& folder, const std::string& engineHash, const std::string& ideHash) {
  // Each value is written separately, opening the key anew each time.
  SetString("EnginePath", folder);
  SetString("EngineHash", engineHash);
  SetString("IDEHash", ideHash);
}

void CScannerInstall::SetString(const std::string& name, const std::string& value) {
  CRegistryKey key;
  key.Create(HKEY_LOCAL_MACHINE, ProductKey::kPath, KEY_ALL_ACCESS);
  key.SetString(Utf8ToWide(name), Utf8ToWide(value));
}

void CScannerInstall::SetDword(const std::string& name, DWORD value) {
  CRegistryKey key;
  key.Create(HKEY_LOCAL_MACHINE, ProductKey::kPath, KEY_ALL_ACCESS);
  key.SetDword(Utf8ToWide(name), value);
}

void CScannerInstall::DeleteValue(const std::string& name) {
  CRegistryKey key;
  key.Create(HKEY_LOCAL_MACHINE, ProductKey::kPath, KEY_ALL_ACCESS);
  key.DeleteValue(Utf8ToWide(name), false);
}

std::string SecondPatternData() {
  return "VEXGARD-IDE 1\nType: UPD\nReleased: " + DateFromToday(0) +
         "\nVersion: 2.0.0\n\n[ndb]\nSecond-Pattern:0:*:7365636f6e642d64617461\n";
}

std::map<std::string, std::string> EngineData(bool withSecond) {
  std::map<std::string, std::string> data = {{"main.vdl", EicarDataFile()}};
  // Each map entry becomes one file that AddEngine writes into the engine folder.
  if (withSecond) data["extra.upd"] = SecondPatternData();
  return data;
}

std::vector<std::string> ScriptedLog(const std::string& engineFolder) {
  std::vector<std::string> lines;
  // A missing log file reads as no lines, since the first getline fails at once.
  std::ifstream in(engineFolder + "/scripted-engine.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
  size_t count = 0;
  for (const auto& line : lines) {
    // Counts matching lines, not occurrences, so a line holding the text twice counts once.
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

}  // namespace VexgardTest
