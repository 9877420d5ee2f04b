// Scanning a file: the sweep, the engine's notifications that build the
// verdict, and the engine's request to be initialised again.
#include "common/text/StringConversion.h"
#include "common/text/StringFormat.h"
#include "scanner/ScannerLog.h"
#include "scanner/ScannerTexts.h"
#include "scanner/SophosScanner.h"

namespace PalderSoftware {

namespace {

constexpr DWORD kNameBuffer = 1024;

}  // namespace

bool WideFileName(const char* name, std::wstring& out) {
  return name && TryUtf8ToWide(name, out) && out.find(L'\0') == std::wstring::npos;
}

void CSophosScanner::OnVirus(ISweepResult* result) {
  wchar_t name[kNameBuffer] = {};
  wchar_t description[kNameBuffer] = {};
  if (result) {
    result->GetVirusName(kNameBuffer, name, nullptr);
    result->GetDescription(kNameBuffer, description, nullptr);
  }
  name[kNameBuffer - 1] = description[kNameBuffer - 1] = L'\0';
  m_state = 1;
  m_virusName = name;
  m_detail = description;
  ScanLog(GetLogger(), kScanLogProgress, ScannerTexts::kLogFoundVirus, name);
}

namespace {

struct EngineVerdict {
  std::int32_t state;
  std::wstring text;
};

// What a code of the engine's means for a file: the result and the text.
EngineVerdict VerdictOf(HRESULT code) {
  switch (static_cast<DWORD>(code)) {
    case 0xA0040210: return {-1, Utf8ToWide(ScannerTexts::kCannotOpen)};
    case 0xA0040212: return {2, Utf8ToWide(ScannerTexts::kEncrypted)};
    case 0xA004021A: return {3, Utf8ToWide(ScannerTexts::kCorrupt)};
    case 0xA0040225: return {3, Utf8ToWide(ScannerTexts::kMultipartZip)};
    case 0xA004020C: return {-1, Utf8ToWide(ScannerTexts::kScanLimits)};
    default: return {-1, Utf8ToWide(FormatString(ScannerTexts::kUnknownError, static_cast<unsigned>(code)))};
  }
}

}  // namespace

void CSophosScanner::OnError(ISweepError* error) {
  HRESULT code = E_UNEXPECTED;
  if (!error || FAILED(error->GetErrorCode(&code))) code = E_UNEXPECTED;
  EngineVerdict verdict = VerdictOf(code);
  m_state = verdict.state;
  m_detail = std::move(verdict.text);
  m_errorNotified = true;
}

std::int32_t CSophosScanner::DoScanFile(const char* fileName, Vexscan::CScannerString* virusName,
                                        Vexscan::CScannerString* message) {
  Vexscan::IScannerLogger* logger = GetLogger();
  const char* shown = fileName ? fileName : "";
  ScanLog(logger, kScanLogProgress, ScannerTexts::kLogPreparingScan, shown);
  ResetScanState();
  Vexscan::ScannerInfo scratch;
  std::wstring reason;
  for (int reinitialised = 0;; ++reinitialised) {
    ComPtr<ISaviEngine> engine = BindWithRetries(scratch, reason);
    if (!engine) break;
    ScanLog(logger, kScanLogProgress, ScannerTexts::kLogScanning, shown);
    std::wstring wide;
    bool converted = WideFileName(fileName, wide);
    HRESULT hr = engine->SweepFile(converted ? wide.c_str() : nullptr, IID_ISweepResultList, nullptr);
    ScanLog(logger, kScanLogProgress, ScannerTexts::kLogScanResult, m_state, static_cast<unsigned>(hr));
    if (hr == SAVI_E_REINITIALISE) {
      // An engine that keeps asking gets no more than as many fresh
      // instances as a binding has attempts, then the scan fails.
      if (reinitialised + 1 >= kBindAttempts) {
        if (message) *message = FormatString(ScannerTexts::kUnknownError, static_cast<unsigned>(hr)).c_str();
        return -1;
      }
      ScanLog(logger, kScanLogProgress, ScannerTexts::kLogReinitialise);
      engine.Reset();
      UnloadSavi();
      continue;
    }
    // A sweep that failed without saying why in a notification has not
    // scanned the file, whatever the verdict so far; only a virus found
    // before the failure stands.
    if (FAILED(hr) && !m_errorNotified && m_state != 1) {
      m_state = -1;
      m_detail = VerdictOf(hr).text;
    }
    if (m_state == 0 && m_virusDataOld) m_state = 4;
    if (message) *message = m_detail.c_str();
    if (virusName) *virusName = m_virusName.c_str();
    return m_state;
  }
  if (message) *message = (Utf8ToWide(ScannerTexts::kNoEngineAtScan) + reason).c_str();
  return -1;
}

}  // namespace PalderSoftware
