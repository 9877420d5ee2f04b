/*
 * Builds the fixtures the engine tests share: the test file's text and a data file carrying its
 * signature, engine folders holding a copy of a library, an engine loaded and initialised from
 * such a folder, and a recorder that the engine calls back during sweeps. CTestEngine registers
 * its recorder only after a successful initialise and empties it before each sweep or
 * disinfection. On destruction it terminates the engine and checks that the recorder's reference
 * count is back to one. The other helpers produce hex and base64 text, run external programs, and
 * write or list zip archives with libzip.
 */
#include "engine/EngineTestSupport.h"

#include <cstdio>

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <ctime>
#include <filesystem>

#include "common/text/StringConversion.h"
#include "support/RunTool.h"

namespace VexgardTest {

using PalderSoftware::WideToUtf8;

std::string EicarText() {
  // Assembled in two halves so that this source is not itself the test file.
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

// Adds whole days as 86400 seconds to the current time and formats the UTC date; for example, days
// = -1 gives yesterday's date, and the 16-byte buffer holds the 10-character result.
std::string DateFromToday(int days) {
  std::time_t when = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// Spells the test text as lower-case hex pairs and writes them as one line, name:0:*:hex, under an
// [ndb] section; a released value of "today" becomes the current UTC date, and any other value is
// written as given.
std::string EicarDataFile(const std::string& released, const std::string& name, const std::string& version) {
  std::string hex;
  for (unsigned char c : EicarText()) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", c);
    hex += pair;
  }
  return "VEXGARD-IDE 1\nType: IDE\nReleased: " + (released == "today" ? DateFromToday(0) : released) +
         "\nVersion: " + version + "\n\n[ndb]\n" + name + ":0:*:" + hex + "\n";
}

// Answers only IUnknown and ISweepNotify, both with the same pointer, and counts each reference it
// hands out so that the destructor's check can tell whether it came back.
HRESULT CRecordingNotify::QueryInterface(REFIID iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_ISweepNotify) {
    *object = static_cast<ISweepNotify*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

namespace {

// Calls a text getter through a member pointer into a 1024-character buffer without asking for the
// length; a null object or a failed call yields an empty string.
template <typename Object>
std::string Field(Object* object, HRESULT (Object::*get)(DWORD, wchar_t*, DWORD*)) {
  wchar_t buffer[1024] = L"";
  if (!object || FAILED((object->*get)(1024, buffer, nullptr))) return "";
  return WideToUtf8(buffer);
}
}  // namespace

// A file-found notification keeps only the file name, and the engine is told to continue.
HRESULT CRecordingNotify::OnFileFound(void*, REFIID iid, ISweepResult* result) {
  EXPECT_EQ(iid, IID_ISweepResult);
  seen.push_back({"file", 0, "", Field(result, &ISweepResult::GetFileName)});
  return SAVI_S_NOTIFY_CONTINUE;
}

HRESULT CRecordingNotify::OnVirusFound(void*, REFIID iid, ISweepResult* result) {
  EXPECT_EQ(iid, IID_ISweepResult);
  seen.push_back({"virus", 0, Field(result, &ISweepResult::GetVirusName),
                  Field(result, &ISweepResult::GetDescription)});
  return SAVI_S_NOTIFY_ACKNOWLEDGED;
}

// A null error object is recorded with E_UNEXPECTED and an empty description.
HRESULT CRecordingNotify::OnErrorFound(void*, REFIID iid, ISweepError* error) {
  EXPECT_EQ(iid, IID_ISweepError);
  HRESULT code = E_UNEXPECTED;
  if (error) error->GetErrorCode(&code);
  seen.push_back({"error", code, "", Field(error, &ISweepError::GetDescription)});
  return SAVI_S_NOTIFY_ACKNOWLEDGED;
}

// File-found entries are left out; the cast to unsigned prints a negative HRESULT as eight
// upper-case hex digits, for example "error 0xA004020C".
std::vector<std::string> CRecordingNotify::Summary() const {
  std::vector<std::string> lines;
  for (const Notification& n : seen) {
    if (n.kind == "virus") lines.push_back("virus " + n.name);
    if (n.kind == "error") {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(n.code));
      lines.push_back(std::string("error ") + code);
    }
  }
  return lines;
}

// Creates the folder under the root and copies the library into it as savi.so, overwriting any
// earlier copy.
CEngineFolder::CEngineFolder(const TempRoot& root, const std::string& library, const std::string& name)
    : m_path(root / name) {
  std::filesystem::create_directories(m_path);
  std::filesystem::copy_file(library, m_path + "/savi.so", std::filesystem::copy_options::overwrite_existing);
}

void CEngineFolder::Write(const std::string& name, const std::string& content) const {
  WriteFile(m_path + "/" + name, content);
}

// A failed load or CreateEngine is recorded as a test failure and leaves m_initialised at E_FAIL;
// the recorder is registered only when InitialiseEngine succeeds.
CTestEngine::CTestEngine(const std::string& folder, const std::wstring& moniker) {
  std::string error;
  if (!m_loader.Load(folder + "/savi.so", error)) {
    ADD_FAILURE() << error;
    return;
  }
  HRESULT hr = m_loader.CreateEngine(m_engine);
  if (FAILED(hr)) {
    ADD_FAILURE() << "CreateEngine " << std::hex << hr;
    return;
  }
  m_initialised = PalderSoftware::InitialiseEngine(*m_engine.Get(), moniker, PalderSoftware::Utf8ToWide(folder));
  if (SUCCEEDED(m_initialised)) m_engine->RegisterNotification(IID_ISweepNotify, &notify, nullptr);
}

// Terminate comes before the last release, and the recorder must be back to its own single
// reference, which shows the engine has let go of the callback.
CTestEngine::~CTestEngine() {
  if (m_engine) m_engine->Terminate();
  m_engine.Reset();
  EXPECT_EQ(notify.refs, 1u) << "the engine kept a reference to the callback";
}

// The recorder is emptied first, so seen and Summary describe only this call; no result list is
// requested, because the output pointer is null.
HRESULT CTestEngine::Sweep(const std::string& path) {
  notify.seen.clear();
  return m_engine->SweepFile(PalderSoftware::Utf8ToWide(path).c_str(), IID_ISweepResultList, nullptr);
}

HRESULT CTestEngine::Disinfect(const std::string& path) {
  notify.seen.clear();
  return m_engine->DisinfectFile(PalderSoftware::Utf8ToWide(path).c_str(), IID_ISweepResultList, nullptr);
}

std::string HexText(const std::string& bytes) {
  std::string hex;
  for (unsigned char c : bytes) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", c);
    hex += pair;
  }
  return hex;
}

// Encodes each 3-byte group as four digits and pads a short final group with '='; a line end
// follows every 19th group (57 bytes, 76 characters) unless it is the last group, so 60 bytes give
// 76 characters, the line end, then 4 more.
std::string Base64Lines(const std::string& data, const std::string& lineEnd) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) n |= static_cast<unsigned char>(data[i + 2]);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < data.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < data.size() ? digits[n & 63] : '=';
    if (i % 57 == 54 && i + 3 < data.size()) out += lineEnd;
  }
  return out;
}

// With a working folder, the program runs through /bin/sh -c, where $0 is the folder and $@ is the
// program with its arguments, so the shell changes directory and then replaces itself with the
// program.
void MustRun(const std::string& program, const std::vector<std::string>& args, const std::string& workingFolder) {
  std::vector<std::string> all = args;
  std::string executable = program;
  if (!workingFolder.empty()) {
    all.insert(all.begin(), {"-c", "cd \"$0\" && exec \"$@\"", workingFolder, program});
    executable = "/bin/sh";
  }
  ToolResult result = RunTool(executable, all);
  ASSERT_EQ(result.status, 0) << program << ": " << result.out << result.err;
}

// Any existing archive is truncated. The source neither copies nor frees the member buffers, so
// the strings must outlive zip_close, which is when libzip reads them; a failed ASSERT returns
// early from this void helper.
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << path;
  for (const auto& [name, content] : members) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE), 0) << name;
  }
  ASSERT_EQ(zip_close(archive), 0) << path;
}

// Opens the archive read-only with consistency checks, so a damaged or missing archive gives an
// empty list; names come in archive order.
std::vector<std::string> ZipMembers(const std::string& path) {
  std::vector<std::string> names;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i)
    names.push_back(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0));
  zip_discard(archive);
  return names;
}

}  // namespace VexgardTest
