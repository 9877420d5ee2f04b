#pragma once
// Engine folders and engines for the engine tests: a folder holding a copy of
// an engine library and virus-data files, the engine created from it the way
// clients do, a recording notification callback, and test files.
#include <string>
#include <vector>

#include "common/engine/SaviInterfaces.h"
#include "common/engine/SaviLoader.h"
#include "support/TempRoot.h"

namespace VexgardTest {

// The standard anti-virus test file, built from its text.
std::string EicarText();
// A data file with the test file's signature under the given name.
std::string EicarDataFile(const std::string& released = "today", const std::string& name = "EICAR-AV-Test",
                          const std::string& version = "1.0.0");
// "YYYY-MM-DD" of today (UTC) plus the given number of days.
std::string DateFromToday(int days);

// One notification as the engine delivered it.
struct Notification {
  std::string kind;  // "file", "virus" or "error"
  HRESULT code = 0;  // the error's code
  std::string name;  // the detection's name
  std::string description;
};

// Records every notification; counts its references.
class CRecordingNotify final : public ISweepNotify {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT OnFileFound(void* token, REFIID iid, ISweepResult* result) override;
  HRESULT OnVirusFound(void* token, REFIID iid, ISweepResult* result) override;
  HRESULT OnErrorFound(void* token, REFIID iid, ISweepError* error) override;

  // "virus NAME" and "error 0xCODE" in order, without file-found.
  std::vector<std::string> Summary() const;
  std::vector<Notification> seen;
  ULONG refs = 1;
};

// An engine folder below the test's machine root with a copy of a library.
class CEngineFolder {
 public:
  explicit CEngineFolder(const TempRoot& root, const std::string& library = SAVI_LIBRARY,
                         const std::string& name = "engine");
  const std::string& Path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;

 private:
  std::string m_path;
};

// An engine created from a folder's library and initialised for that folder.
class CTestEngine {
 public:
  // The folder holds savi.so and is the virus-data folder.
  explicit CTestEngine(const std::string& folder, const std::wstring& moniker = L"EngineTest");
  explicit CTestEngine(const CEngineFolder& folder, const std::wstring& moniker = L"EngineTest")
      : CTestEngine(folder.Path(), moniker) {}
  ~CTestEngine();
  ISaviEngine* operator->() const { return m_engine.Get(); }
  ISaviEngine* Get() const { return m_engine.Get(); }
  HRESULT Initialised() const { return m_initialised; }
  // Sweeps with the recorder registered; the recorder is cleared first.
  HRESULT Sweep(const std::string& path);
  HRESULT Disinfect(const std::string& path);
  CRecordingNotify notify;

 private:
  PalderSoftware::CSaviLoader m_loader;
  PalderSoftware::ComPtr<ISaviEngine> m_engine;
  HRESULT m_initialised = E_FAIL;
};

// The bytes as lower-case hexadecimal, as a content pattern names them.
std::string HexText(const std::string& bytes);
// The bytes in base64, in lines of 76 characters, as mail carries them.
std::string Base64Lines(const std::string& bytes, const std::string& lineEnd = "\r\n");
// Runs a program (full path) and fails the test when it exits non-zero.
void MustRun(const std::string& program, const std::vector<std::string>& args, const std::string& workingFolder = "");
// Zip archive of (member name, content) pairs, written with libzip.
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members);
// The member names of a zip archive; empty when it does not open.
std::vector<std::string> ZipMembers(const std::string& path);

}  // namespace VexgardTest
