/*
 * Loads the engine of one store folder through CEngineSession, either to prove it or to read what
 * it holds. CLoadedEngine opens the session under the service's private monikers, loads the virus
 * data and sets VirusDataDir to the folder. ReadEngineInventory then reads the engine and data
 * versions, threat count, release date and one IdeDetails per data file. QueryEngineInfo gets that
 * inventory for the published engine from the job's helper, stores the records and logs them,
 * while ProveEngineLoads rejects a folder whose engine reports no threats. EngineErrorText gives
 * the message of every exception Check throws.
 */
#include "updater/store/EngineInventory.h"

#include <ctime>

#include "common/base/PalderException.h"
#include "common/files/PathNames.h"
#include "common/platform/MachineRoot.h"
#include "common/engine/EngineDate.h"
#include "common/engine/EngineSession.h"
#include "common/text/StringConversion.h"
#include "common/text/StringFormat.h"
#include "common/platform/SyncObject.h"
#include "common/platform/Win32Errors.h"
#include "updater/context/UpdateJob.h"
#include "common/text/TrimText.h"
#include "common/text/SafeText.h"

namespace PalderSoftware {
namespace {

// Open is given one less than this limit, while the failure message reports the limit itself.
constexpr int kMonikerLimit = 512;
// Fixed English tables keep dates the same under any locale; the % 7 and % 12 where they are used
// keep every index in range.
const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

// Every failing engine call becomes a CPalderException carrying EngineErrorText's message.
void Check(HRESULT hr) {
  if (FAILED(hr)) throw CPalderException(EngineErrorText(hr));
}

// "%A, %d %B %Y" with English names, whatever the locale.
std::string LongDate(std::int64_t time) {
  std::time_t t = static_cast<std::time_t>(time);
  std::tm local{};
  // If localtime_r fails, local stays zeroed and the text reads "Sunday, 00 January 1900".
  localtime_r(&t, &local);
  return FormatString("%s, %02d %s %d", kDays[local.tm_wday % 7], local.tm_mday, kMonths[local.tm_mon % 12],
                      local.tm_year + 1900);
}

// Codes outside 0 to 3 give "Unknown" instead of failing the inventory.
std::wstring TypeText(DWORD type) {
  switch (type) {
    case 0: return L"IDE";
    case 1: return L"UPD";
    case 2: return L"VDL";
    case 3: return L"Main Virus Data";
    default: return L"Unknown";
  }
}

std::wstring StateText(DWORD state) {
  switch (state) {
    case 0: return L"Success";
    case 1: return L"Failed";
    case 2: return L"Update file is in use, but more than 90 days old";
    case 3: return L"Invalid format";
    default: return L"Unknown";
  }
}

// The engine of one folder, initialised under one of the service's
// monikers, its data loaded from that folder; closed in order.
class CLoadedEngine {
 public:
  CLoadedEngine(const std::wstring& folder, bool* dataOld) {
    // The service's monikers are held where only it may open them: nothing
    // another user plants there can block or mislead a proof or a query.
    CEngineSession::Failure failure;
    if (!m_session.Open(WideToUtf8(CombinePath(folder, std::wstring(L"savi.so"))),
                        Utf8ToWide(MachineRoot::PrivateFolder()), L"Vexgard", kMonikerLimit - 1,
                        CEngineSession::StaleState::kMustBeDeleted, failure)) {
      switch (failure.step) {
        case CEngineSession::Step::kLoad:
          // The no-class-factory text is thrown as it is, without the prefix the other load
          // failures get.
          if (failure.text == kNoClassFactoryText) throw CPalderException(kNoClassFactoryText);
          throw CPalderException::Format("Sophos engine could not be loaded - %s", failure.text.c_str());
        case CEngineSession::Step::kMoniker:
          throw CPalderException::Format("No more available monikers, limit(%d) exceeded", kMonikerLimit);
        default:
          Check(failure.code);
      }
    }
    // Initialised() gives the initialisation result; SAVI_S_DATA_OLD is not a failure, so old data
    // is only flagged and loading goes on.
    if (dataOld) *dataOld = m_session.Initialised() == SAVI_S_DATA_OLD;
    Check(m_session->LoadVirusData());
    Check(m_session->SetConfigValue(L"VirusDataDir", SAVI_TYPE_TEXT, folder.c_str()));
  }

  ISaviEngine* operator->() const { return m_session.operator->(); }

 private:
  CEngineSession m_session;
};

}  // namespace

std::string EngineErrorText(long hr) {
  // HRESULT is taken as unsigned so the range test compares bit patterns.
  DWORD code = static_cast<DWORD>(hr);
  if (auto text = SystemMessageText(code)) {
    return TrimRight(*text);
  }
  // Codes in this range are numbered from its start: 0x80040205 gives "IDispatch error #5".
  if (code >= 0x80040200u && code <= 0x8004FFFFu)
    return FormatString("IDispatch error #%d", static_cast<int>(code - 0x80040200u));
  return FormatString("Unknown error 0x%0lX", static_cast<unsigned long>(code));
}

EngineInventory ReadEngineInventory(const std::wstring& engineFolder) {
  EngineInventory inventory;
  CLoadedEngine engine(engineFolder, &inventory.dataOld);
  DWORD version = 0, threats = 0, extended = 0;
  wchar_t dataVersion[100] = {};
  SYSTEMTIME released{};
  ComPtr<IDataFileList> files;
  Check(engine->GetVirusEngineVersion(&version, dataVersion, 100, &released, &threats, &extended, IID_IDataFileList,
                                      files.PutVoid()));
  EngineInfo& info = inventory.info;
  // The high and low 16 bits are joined as "high.low": 0x00030052 gives "3.82".
  info.engineVersion = Utf8ToWide(FormatString("%u.%u", version >> 16, version & 0xFFFF));
  // The text is read up to its first null or the 100-character buffer end, so an unterminated
  // buffer still gives a bounded string.
  info.datVersion = std::wstring(dataVersion, wcsnlen(dataVersion, 100));
  info.threatsDetected = threats;
  info.releaseDate = EngineDateToTime(released);

  IdeDetails previous;
  // The loop stops at a null list, at the list's end, on any Next result but S_OK, or on an empty
  // item.
  while (files) {
    ComPtr<IDataFileInfo> item;
    ULONG fetched = 0;
    if (files->Next(1, item.Put(), &fetched) != S_OK || !item) break;
    // Each entry starts as a copy of the one before, so a getter that fails leaves that field with
    // the previous file's value rather than a blank.
    IdeDetails entry = previous;
    wchar_t name[1024] = {};
    DWORD length = 0;
    // Only the file name part of the path the engine reports is kept.
    if (SUCCEEDED(item->GetName(1024, name, &length))) entry.name = FileNamePart(std::wstring(name, wcsnlen(name, 1024)));
    DWORD type = 0, state = 0;
    if (SUCCEEDED(item->GetType(&type))) entry.type = TypeText(type);
    if (SUCCEEDED(item->GetState(&state))) entry.state = StateText(state);
    SYSTEMTIME date{};
    if (SUCCEEDED(item->GetDate(&date))) entry.releaseDate = EngineDateToTime(date);
    inventory.ides.push_back(entry);
    previous = entry;
  }
  return inventory;
}

void QueryEngineInfo(const UpdateJob& job) {
  CTextLog& log = job.report.TextLog();
  log.Log(kLogDetail, "Querying sophos information...\n");

  std::wstring enginePath = CEngineStore::Published().enginePath;
  // An empty path means no engine is published; nothing is queried or stored.
  if (enginePath.empty()) throw CPalderException("No valid engine");

  EngineInventory inventory = job.helper.InventoryEngine(enginePath);
  if (inventory.dataOld)
    job.report.EventLog().LogError("Sophos virus data is old.  Please perform an update from the Vexgard console.");
  const EngineInfo& info = inventory.info;
  job.store.SetRecords(info, inventory.ides);

  log.Log(kLogDetail, "               Engine path: %s\n", SafeText(WideToUtf8(enginePath)).c_str());
  log.Log(kLogDetail, "            Engine version: %s\n", SafeText(WideToUtf8(info.engineVersion)).c_str());
  log.Log(kLogDetail, "               IDE version: %s\n", SafeText(WideToUtf8(info.datVersion)).c_str());
  log.Log(kLogDetail, "Number of threats detected: %d\n", static_cast<int>(info.threatsDetected));
  // A release date of 0 logs an empty field instead of a date made from zero.
  log.Log(kLogDetail, "              Release date: %s\n", info.releaseDate ? LongDate(info.releaseDate).c_str() : "");
}

void ProveEngineLoads(const std::wstring& engineFolder) {
  CLoadedEngine engine(engineFolder, nullptr);
  DWORD version = 0, threats = 0;
  // Only the version and threat count are asked for; null buffers and a zero length skip the data
  // version, date, extended count and file list.
  Check(engine->GetVirusEngineVersion(&version, nullptr, 0, nullptr, &threats, nullptr, IID_IDataFileList, nullptr));
  // An engine without virus data finds nothing: it is no engine to publish.
  if (threats == 0) throw CPalderException("the engine loads no virus data");
}

}  // namespace PalderSoftware
