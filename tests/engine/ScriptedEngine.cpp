// The scripted engine: a stand-in savi.so for tests, whose answers come from
// the control file "scripted-engine.txt" in its own folder (the engine
// folder). It serves the paths a real engine does not produce on demand.
//
// The file is read at every InitialiseWithMoniker. One setting a line,
// "key = value"; blank lines and lines starting with '#' are skipped; codes
// are decimal or 0x-hexadecimal. Keys (all optional):
//
//   initialise = CODE        answer of InitialiseWithMoniker (default 0)
//   initialise-fails-while-key-exists = 1
//                            InitialiseWithMoniker answers 0xA0040208 while
//                            HKLM\SOFTWARE\Sophos\SAVI\<moniker> exists
//   load = CODE              answer of position 8 (default 0)
//   version = MAJOR.MINOR    engine version (default 1.0)
//   extended = N             extended version (default 0)
//   data-version = TEXT      virus-data version text (default 1.00)
//   released = YYYY-MM-DD    release date, any year (default 2026-01-01)
//   threats = N              number of threats (default 0)
//   version-query = CODE     answer of the version query (default 0)
//   version-query-crash = 1  the version query aborts the process
//   ide = NAME | TYPE | STATE | YYYY-MM-DD [| fail=name,type,state,date]
//                            one data file, in order; the listed item calls
//                            answer E_FAIL
//   config-fail = NAME CODE  setting NAME answers CODE
//   sweep = PATTERN | CODE [| NOTE...]
//                            files whose name (fnmatch on the full path, or
//                            on the file name) matches: the sweep answers
//                            CODE after the notifications, each one of
//                            "virus:NAME[:DESCRIPTION]" or "error:CODE"; the
//                            first matching line counts; default 0, none
//   disinfect = PATTERN | CODE
//                            the same for disinfection (default 0)
//   sandbox = PATTERN | TEXT | TEXT
//                            after sweeping a matching file, the registered
//                            sandbox sink receives the two texts
//   terminate-probe = PATH   Terminate tries an exclusive lock of PATH and
//                            logs "Terminate probe held" when another holder
//                            has it, "Terminate probe free" otherwise
//   sweep-delay-ms = N       every sweep and disinfection takes N ms more
//                            (for tests of callers that overlap with one)
//   reinitialise-once = 1    the first sweep or disinfection answers
//                            0xA0040223 and creates "scripted-engine.reinitialised"
//                            beside the control file; while that file exists
//                            the request is not repeated
//
// Every call is appended to "scripted-engine.log" in the same folder, one line
// each: the operation's name and its arguments ("SetConfigValue SXLTimeout 2
// 250", "SweepFile /path", "Release 0" for the last release).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <fnmatch.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <csignal>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/registry/RegistryStore.h"
#include "common/engine/SaviInterfaces.h"
#include "common/text/StringConversion.h"
#include "engine/ComObject.h"
#include "engine/SweepObjects.h"

namespace {

using PalderSoftware::ComPtr;
using PalderSoftware::Utf8ToWide;
using PalderSoftware::WideToUtf8;
using namespace SaviEngine;

std::string Folder() {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&Folder), &info) || !info.dli_fname) return ".";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  size_t end = text.find_last_not_of(" \t\r");
  return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) parts.push_back(Trim(part));
  return parts;
}

HRESULT Code(const std::string& text) { return static_cast<HRESULT>(std::strtoul(text.c_str(), nullptr, 0)); }

SYSTEMTIME Date(const std::string& text) {
  SYSTEMTIME date{};
  unsigned year = 0, month = 0, day = 0;
  std::sscanf(text.c_str(), "%u-%u-%u", &year, &month, &day);
  date.wYear = static_cast<WORD>(year);
  date.wMonth = static_cast<WORD>(month);
  date.wDay = static_cast<WORD>(day);
  return date;
}

void Log(const std::string& line) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  std::ofstream(Folder() + "/scripted-engine.log", std::ios::app) << line << "\n";
}

struct Rule {
  std::string pattern;
  HRESULT code = S_OK;
  std::vector<std::string> notes;  // sweeps: notifications; sandbox: the two texts
};

struct Script {
  HRESULT initialise = S_OK;
  bool failWhileKey = false;
  HRESULT load = S_OK;
  DWORD version = 0x00010000;
  DWORD extended = 0;
  std::wstring dataVersion = L"1.00";
  SYSTEMTIME released = Date("2026-01-01");
  DWORD threats = 0;
  HRESULT versionQuery = S_OK;
  bool versionQueryCrash = false;
  std::vector<DataFileEntry> ides;
  std::vector<std::string> ideFailures;
  std::map<std::wstring, HRESULT> configFailures;
  std::vector<Rule> sweeps, disinfects, sandbox;
  bool reinitialiseOnce = false;
  unsigned sweepDelayMs = 0;
  std::string terminateProbe;
};

Script ReadScript() {
  Script script;
  std::ifstream in(Folder() + "/scripted-engine.txt");
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    std::string key = Trim(line.substr(0, equals)), value = Trim(line.substr(equals + 1));
    auto parts = Split(value, '|');
    if (key == "initialise") script.initialise = Code(value);
    else if (key == "initialise-fails-while-key-exists") script.failWhileKey = value == "1";
    else if (key == "load") script.load = Code(value);
    else if (key == "version") {
      unsigned major = 0, minor = 0;
      std::sscanf(value.c_str(), "%u.%u", &major, &minor);
      script.version = ((major & 0xFFFF) << 16) | (minor & 0xFFFF);
    } else if (key == "extended") script.extended = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 0));
    else if (key == "data-version") script.dataVersion = Utf8ToWide(value);
    else if (key == "released") script.released = Date(value);
    else if (key == "threats") script.threats = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 0));
    else if (key == "version-query") script.versionQuery = Code(value);
    else if (key == "version-query-crash") script.versionQueryCrash = value == "1";
    else if (key == "ide" && parts.size() >= 4) {
      DataFileEntry entry{Utf8ToWide(parts[0]), static_cast<DWORD>(std::strtoul(parts[1].c_str(), nullptr, 0)),
                          static_cast<DWORD>(std::strtoul(parts[2].c_str(), nullptr, 0)), Date(parts[3])};
      script.ides.push_back(entry);
      script.ideFailures.push_back(parts.size() > 4 && parts[4].rfind("fail=", 0) == 0 ? parts[4].substr(5) : "");
    } else if (key == "config-fail") {
      auto words = Split(value, ' ');
      if (words.size() >= 2) script.configFailures[Utf8ToWide(words[0])] = Code(words.back());
    } else if ((key == "sweep" || key == "disinfect" || key == "sandbox") && parts.size() >= 2) {
      Rule rule{parts[0], key == "sandbox" ? S_OK : Code(parts[1]), {}};
      for (size_t i = key == "sandbox" ? 1 : 2; i < parts.size(); ++i) rule.notes.push_back(parts[i]);
      (key == "sweep" ? script.sweeps : key == "disinfect" ? script.disinfects : script.sandbox).push_back(rule);
    } else if (key == "reinitialise-once") script.reinitialiseOnce = value == "1";
    else if (key == "terminate-probe") script.terminateProbe = value;
    else if (key == "sweep-delay-ms") script.sweepDelayMs = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 0));
  }
  return script;
}

const Rule* Match(const std::vector<Rule>& rules, const std::string& path) {
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  for (const Rule& rule : rules)
    if (fnmatch(rule.pattern.c_str(), path.c_str(), 0) == 0 || fnmatch(rule.pattern.c_str(), name.c_str(), 0) == 0)
      return &rule;
  return nullptr;
}

// A data-file item whose listed calls fail.
class CScriptedItem final : public CComObject<CScriptedItem, IDataFileInfo> {
 public:
  CScriptedItem(DataFileEntry entry, std::string failures) : m_entry(std::move(entry)), m_failures(std::move(failures)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override { return AnswerQuery(iid, object, IID_IDataFileInfo); }
  HRESULT GetName(DWORD n, wchar_t* buffer, DWORD* length) override {
    return Fails("name") ? E_FAIL : CopyText(m_entry.name, n, buffer, length);
  }
  HRESULT GetType(DWORD* type) override { return Give("type", type, m_entry.type); }
  HRESULT GetState(DWORD* state) override { return Give("state", state, m_entry.state); }
  HRESULT GetDate(SYSTEMTIME* date) override { return Give("date", date, m_entry.date); }

 private:
  bool Fails(const char* call) const { return m_failures.find(call) != std::string::npos; }
  template <typename T>
  HRESULT Give(const char* call, T* out, const T& value) {
    if (Fails(call)) return E_FAIL;
    if (!out) return E_POINTER;
    *out = value;
    return S_OK;
  }
  DataFileEntry m_entry;
  std::string m_failures;
};

class CScriptedEngine final : public CEngineBase<CScriptedEngine> {
 public:
  ~CScriptedEngine() { Log("Release 0"); }

  HRESULT InitialiseWithMoniker(const wchar_t* moniker) override {
    std::wstring name = moniker ? moniker : L"";
    Log("InitialiseWithMoniker " + WideToUtf8(name));
    std::lock_guard<std::mutex> guard(m_lock);
    m_script = ReadScript();
    if (m_script.failWhileKey) {
      HKEY key = nullptr;
      std::wstring path = L"SOFTWARE\\Sophos\\SAVI\\" + name;
      if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == 0) {
        RegCloseKey(key);
        return SAVI_E_MONIKER_STATE_INVALID;
      }
    }
    if (SUCCEEDED(m_script.initialise)) m_config[L"VirusDataDir"] = Utf8ToWide(Folder());
    return m_script.initialise;
  }

  HRESULT RegisterNotification(REFIID iid, IUnknown* callback, void* token) override {
    Log("RegisterNotification " + PalderSoftware::GuidToString(iid) + (callback ? "" : " null"));
    std::lock_guard<std::mutex> guard(m_lock);
    if (iid == IID_ISweepNotify) {
      m_notify.Reset();
      if (callback && FAILED(callback->QueryInterface(iid, m_notify.PutVoid()))) return E_NOINTERFACE;
      m_notifyToken = token;
    } else if (iid == IID_ISandboxNotify) {
      m_sandbox.Reset();
      if (callback && FAILED(callback->QueryInterface(iid, m_sandbox.PutVoid()))) return E_NOINTERFACE;
      m_sandboxToken = token;
    } else {
      return E_NOINTERFACE;
    }
    return S_OK;
  }

  HRESULT GetVirusEngineVersion(DWORD* version, wchar_t* dataVersion, DWORD dataVersionLength, SYSTEMTIME* released,
                                DWORD* threats, DWORD* extended, REFIID iid, void** list) override {
    Log("GetVirusEngineVersion");
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_script.versionQueryCrash) std::abort();
    if (list) *list = nullptr;
    if (FAILED(m_script.versionQuery)) return m_script.versionQuery;
    if (dataVersion && FAILED(CopyText(m_script.dataVersion, dataVersionLength, dataVersion, nullptr)))
      return SAVI_E_BUFFER_TOO_SMALL;
    if (version) *version = m_script.version;
    if (released) *released = m_script.released;
    if (threats) *threats = m_script.threats;
    if (extended) *extended = m_script.extended;
    if (list) {
      if (!(iid == IID_IDataFileList)) return E_NOINTERFACE;
      std::vector<IDataFileInfo*> items;
      for (size_t i = 0; i < m_script.ides.size(); ++i)
        items.push_back(new CScriptedItem(m_script.ides[i], m_script.ideFailures[i]));
      *list = NewDataFileList(std::move(items));
    }
    return m_script.versionQuery;
  }

  HRESULT Terminate() override {
    Log("Terminate");
    if (!m_script.terminateProbe.empty()) {
      int fd = ::open(m_script.terminateProbe.c_str(), O_RDONLY | O_CLOEXEC);
      bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      if (fd >= 0) ::close(fd);
      Log(held ? "Terminate probe held" : "Terminate probe free");
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_notify.Reset();
    m_sandbox.Reset();
    return S_OK;
  }

  HRESULT LoadVirusData() override {
    Log("LoadVirusData");
    return m_script.load;
  }

  HRESULT SetConfigValue(const wchar_t* name, DWORD type, const wchar_t* value) override {
    if (!name || !value) return E_POINTER;
    Log("SetConfigValue " + WideToUtf8(name) + " " + std::to_string(type) + " " + WideToUtf8(value));
    std::lock_guard<std::mutex> guard(m_lock);
    auto failure = m_script.configFailures.find(name);
    if (failure != m_script.configFailures.end()) return failure->second;
    m_config[name] = value;
    return S_OK;
  }

  HRESULT GetConfigValue(const wchar_t* name, DWORD type, DWORD length, wchar_t* buffer, DWORD* valueLength) override {
    if (!name) return E_POINTER;
    Log("GetConfigValue " + WideToUtf8(name) + " " + std::to_string(type));
    std::lock_guard<std::mutex> guard(m_lock);
    auto value = m_config.find(name);
    if (value == m_config.end()) return SAVI_E_UNKNOWN_OPTION;
    return CopyText(value->second, length, buffer, valueLength);
  }

  HRESULT SweepFile(const wchar_t* path, REFIID, void** results) override { return Answer("SweepFile", path, results); }
  HRESULT DisinfectFile(const wchar_t* path, REFIID, void** results) override {
    return Answer("DisinfectFile", path, results);
  }

  HRESULT SetStringProperty(const wchar_t* name, const wchar_t* value) override {
    Log("SetStringProperty " + WideToUtf8(name ? name : L"") + " " + WideToUtf8(value ? value : L""));
    return S_OK;
  }

 private:
  bool TakeReinitialise() {
    if (!m_script.reinitialiseOnce) return false;
    std::string marker = Folder() + "/scripted-engine.reinitialised";
    if (std::ifstream(marker).good()) return false;
    std::ofstream(marker) << "1\n";
    return true;
  }

  HRESULT Answer(const char* operation, const wchar_t* path, void** results) {
    std::wstring wide = path ? path : L"";
    std::string file = WideToUtf8(wide);
    Log(std::string(operation) + " " + file);
    if (results) *results = nullptr;
    Rule rule;
    ComPtr<ISweepNotify> notify;
    ComPtr<ISandboxNotify> sandbox;
    void* notifyToken;
    void* sandboxToken;
    const Rule* submission;
    bool sweep = std::string(operation) == "SweepFile";
    unsigned delayMs;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      delayMs = m_script.sweepDelayMs;
    }
    if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (TakeReinitialise()) return SAVI_E_REINITIALISE;
      const Rule* found = Match(sweep ? m_script.sweeps : m_script.disinfects, file);
      if (found) rule = *found;
      notify = m_notify;
      sandbox = m_sandbox;
      notifyToken = m_notifyToken;
      sandboxToken = m_sandboxToken;
      submission = Match(m_script.sandbox, file);
    }
    if (notify && sweep) {
      ComPtr<ISweepResult> item = ComPtr<ISweepResult>::Adopt(NewSweepResult(wide, L"", L""));
      notify->OnFileFound(notifyToken, IID_ISweepResult, item.Get());
    }
    for (const std::string& note : rule.notes) {
      if (!notify) break;
      if (note.rfind("virus:", 0) == 0) {
        auto fields = Split(note.substr(6), ':');
        std::wstring name = Utf8ToWide(fields.empty() ? "" : fields[0]);
        std::wstring description = Utf8ToWide(fields.size() > 1 ? fields[1] : "");
        ComPtr<ISweepResult> item = ComPtr<ISweepResult>::Adopt(NewSweepResult(wide, name, description));
        notify->OnVirusFound(notifyToken, IID_ISweepResult, item.Get());
      } else if (note.rfind("error:", 0) == 0) {
        ComPtr<ISweepError> item = ComPtr<ISweepError>::Adopt(NewSweepError(wide, Code(note.substr(6)), L""));
        notify->OnErrorFound(notifyToken, IID_ISweepError, item.Get());
      }
    }
    if (sweep && sandbox && submission && submission->notes.size() >= 2)
      sandbox->OnSandboxSubmission(sandboxToken, Utf8ToWide(submission->notes[0]).c_str(),
                                   Utf8ToWide(submission->notes[1]).c_str());
    return rule.code;
  }

  std::mutex m_lock;
  Script m_script;
  std::map<std::wstring, std::wstring> m_config;
  ComPtr<ISweepNotify> m_notify;
  void* m_notifyToken = nullptr;
  ComPtr<ISandboxNotify> m_sandbox;
  void* m_sandboxToken = nullptr;

};

ISaviEngine* NewScriptedEngine() {
  Log("CreateInstance");
  return new CScriptedEngine;
}

CEngineClassFactory g_factory(&NewScriptedEngine);

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  return g_factory.ServeClassObject(clsid, iid, object);
}
