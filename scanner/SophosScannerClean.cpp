// Cleaning a file: the engine disinfects a copy beside it, which replaces the
// original only once it is clean (common/files/SideCopy does the copy, its
// owner and mode, and the rename).
#include "common/files/SideCopy.h"
#include "common/text/StringConversion.h"
#include "common/text/StringFormat.h"
#include "scanner/ScannerLog.h"
#include "scanner/ScannerTexts.h"
#include "scanner/SophosScanner.h"

namespace PalderSoftware {

std::int32_t CSophosScanner::DoScanAndCleanFile(const char* fileName, Vexscan::CScannerString* message) {
  Vexscan::IScannerLogger* logger = GetLogger();
  Vexscan::CScannerString scratchMessage;
  Vexscan::CScannerString& text = message ? *message : scratchMessage;
  const char* shown = fileName ? fileName : "";
  ScanLog(logger, kScanLogProgress, ScannerTexts::kLogPreparingClean);

  // The copy is made and put back through descriptors of the file's folder:
  // nothing another user does there meanwhile can redirect it.
  std::wstring original;
  CSideCopy copy;
  SideCopyError copied = WideFileName(fileName, original) && !original.empty() ? copy.Make(WideToUtf8(original))
                                                                           : SideCopyError::kBadName;
  if (copied == SideCopyError::kUnsafeFolder) {
    ScanLog(logger, kScanLogCopyFailure, ScannerTexts::kLogUnsafeFolder, shown);
    text = ScannerTexts::kUnsafeFolder;
    return -1;
  }
  if (copied != SideCopyError::kNone) {
    ScanLog(logger, kScanLogCopyFailure, ScannerTexts::kLogCopyFailed, shown);
    text = ScannerTexts::kCopyFailed;
    return -1;
  }
  std::wstring temporary = Utf8ToWide(copy.CopyPath());

  ResetScanState();
  Vexscan::ScannerInfo scratch;
  std::wstring reason;
  std::int32_t result = 1;
  bool decided = false;
  for (int attempt = 0; attempt < kBindAttempts && !decided; ++attempt) {
    ComPtr<ISaviEngine> engine = BindWithRetries(scratch, reason);
    if (!engine) {
      text = FormatString(ScannerTexts::kNotCleaned, 1u).c_str();
      result = 1;
      decided = true;
      break;
    }
    ScanLog(logger, kScanLogDetail, ScannerTexts::kLogScanning, shown);
    HRESULT hr = engine->SweepFile(temporary.c_str(), IID_ISweepResultList, nullptr);
    if (hr == SAVI_E_REINITIALISE) {
      ScanLog(logger, kScanLogProgress, ScannerTexts::kLogReinitialise);
      engine.Reset();
      UnloadSavi();
      continue;
    }
    if (hr == S_OK) {
      text = ScannerTexts::kNoVirusFound;
      result = 1;
    } else if (hr == SAVI_S_VIRUS_FOUND) {
      ScanLog(logger, kScanLogDetail, ScannerTexts::kLogDisinfecting, shown);
      HRESULT cleaned = engine->DisinfectFile(temporary.c_str(), IID_ISweepResultList, nullptr);
      if (cleaned == SAVI_E_REINITIALISE) continue;
      text = m_detail.c_str();
      if (cleaned == S_OK) {
        if (copy.ReplaceOriginal()) {
          result = 0;
        } else {
          text = ScannerTexts::kNotReplaced;
          result = -1;
        }
      } else {
        text = FormatString(ScannerTexts::kNotCleaned, static_cast<unsigned>(cleaned)).c_str();
        result = 1;
      }
    } else {
      text = FormatString(ScannerTexts::kUnexpectedFailure, static_cast<unsigned>(hr)).c_str();
      result = -1;
    }
    decided = true;
  }
  if (!decided) {
    text = FormatString(ScannerTexts::kUnexpectedFailure, static_cast<unsigned>(SAVI_E_REINITIALISE)).c_str();
    result = -1;
  }
  return result;  // the copy goes with `copy` unless it replaced the original
}

}  // namespace PalderSoftware
