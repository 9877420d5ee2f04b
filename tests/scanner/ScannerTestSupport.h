#pragma once
// What the scanner tests share: a product installed under a throw-away
// machine root with engine folders published in its key, a host logger that
// records what it is told, and scanner objects that the test owns.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/EngineTestSupport.h"
#include "scanner/include/vexscan/ScannerInterface.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"

namespace VexgardTest {

class CRecordingLogger : public Vexscan::IScannerLogger {
 public:
  explicit CRecordingLogger(std::uint32_t version = Vexscan::kLoggerVersion) : m_version(version) {}
  std::uint32_t GetVersion() override { return m_version; }
  void Log(std::int32_t level, const char* format, ...) override;

  // The lines logged so far, each as "LEVEL text".
  std::vector<std::string> Lines() const;
  // How many lines hold the text.
  size_t Count(const std::string& text) const;
  bool Has(const std::string& text) const { return Count(text) > 0; }
  void Clear();

 private:
  std::uint32_t m_version;
  mutable std::mutex m_lock;
  std::vector<std::string> m_lines;
};

struct ScannerRelease {
  void operator()(Vexscan::IScanner* scanner) const {
    if (scanner) scanner->Release();
  }
};
using ScannerPtr = std::unique_ptr<Vexscan::IScanner, ScannerRelease>;

// A scanner object of the plug-in's code, linked into the test.
ScannerPtr NewScanner(bool extended = false);

struct ScanOutcome {
  int code = 0;
  std::string virus;
  std::string message;
};
ScanOutcome Scan(Vexscan::IScanner& scanner, const std::string& path);
ScanOutcome ScanAndClean(Vexscan::IScanner& scanner, const std::string& path);
// Initialise with fresh records; the error text in *error when given.
int Initialise(Vexscan::IScanner& scanner, std::string* error = nullptr, Vexscan::ScannerInfo* info = nullptr);

// A product installed under a new machine root: the install folder with its
// Temp folder, named in the key as InstallPath. The scanner's clock is a
// FakeClock for the fixture's life.
class CScannerInstall {
 public:
  CScannerInstall();
  ~CScannerInstall();

  // An engine folder "Engine/<name>" holding a copy of the library and the
  // given data files; returns its path.
  std::string AddEngine(const std::string& name, const std::string& library = SAVI_LIBRARY,
                        const std::map<std::string, std::string>& files = {});
  // Publishes a folder as the service does: EnginePath, EngineHash, IDEHash.
  void Publish(const std::string& folder, const std::string& engineHash, const std::string& ideHash = "ide-1");
  void SetString(const std::string& name, const std::string& value);
  void SetDword(const std::string& name, DWORD value);
  void DeleteValue(const std::string& name);
  // Moves the scanners' clock past their next full check.
  void PassFullCheck() { clock.AdvanceSeconds(16); }

  TempRoot root;
  FakeClock clock;
  std::string install;
  std::string files;
};

// An update data file whose one pattern, "Second-Pattern", finds the text
// "second-data"; released today.
std::string SecondPatternData();
// An engine folder's data files: the test file's data, and with withSecond
// the data file above.
std::map<std::string, std::string> EngineData(bool withSecond);

// The calls the scripted engine in a folder has logged, one per line.
std::vector<std::string> ScriptedLog(const std::string& engineFolder);
size_t CountLines(const std::vector<std::string>& lines, const std::string& text);

}  // namespace VexgardTest
