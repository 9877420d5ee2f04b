/*
 * Gives the scanner a sandbox-report path beside the base engine binding. The overriding GetSavi
 * first runs the base binding; once the host has sent selector 0 and an engine is bound, it
 * creates one CSandboxNotifySink, registers it and switches on CloudSandbox, and later binds only
 * clear its stored texts. The engine fills the sink through OnSandboxSubmission, and selector 1
 * copies the sink's second text to the host as UTF-8. m_sinkLock guards m_sink, while the sink's
 * own mutex guards its texts. UnloadSavi drops the sink before the base unload.
 */
#include "scanner/SophosScannerEx.h"

#include <cstring>

#include "common/text/StringConversion.h"
#include "scanner/ScannerLog.h"
#include "scanner/ScannerTexts.h"

namespace PalderSoftware {

// The tag is set to the interface id here; Valid checks it at the start of every COM call.
CSandboxNotifySink::CSandboxNotifySink() : m_tag(IID_ISandboxNotify) {}

bool CSandboxNotifySink::Valid() const { return m_tag == IID_ISandboxNotify; }

HRESULT CSandboxNotifySink::QueryInterface(REFIID iid, void** object) {
  if (!Valid()) return E_INVALIDARG;
  if (!(iid == IID_IUnknown) && !(iid == IID_ISandboxNotify)) return E_NOINTERFACE;
  if (!object) return E_POINTER;
  // AddRef returns E_UNEXPECTED cast to ULONG when the count is at its limit; in that case nothing
  // is handed out.
  if (AddRef() == static_cast<ULONG>(E_UNEXPECTED)) {
    *object = nullptr;
    return E_UNEXPECTED;
  }
  *object = static_cast<ISandboxNotify*>(this);
  return S_OK;
}

// Compare-exchange loop: a count of 5 becomes 6 and 6 is returned. A count of 0x7FFFFFFF or more
// is refused.
ULONG CSandboxNotifySink::AddRef() {
  if (!Valid()) return static_cast<ULONG>(E_INVALIDARG);
  ULONG count = m_references.load();
  do {
    if (count >= 0x7FFFFFFF) return static_cast<ULONG>(E_UNEXPECTED);
  } while (!m_references.compare_exchange_weak(count, count + 1));
  return count + 1;
}

// The count starts at 1 for the scanner's own pointer; a count already at 0 stays 0, and the
// release that reaches 0 deletes the sink.
ULONG CSandboxNotifySink::Release() {
  if (!Valid()) return static_cast<ULONG>(E_INVALIDARG);
  ULONG count = m_references.load();
  do {
    if (count == 0) return 0;
  } while (!m_references.compare_exchange_weak(count, count - 1));
  if (count - 1 == 0) delete this;
  return count - 1;
}

HRESULT CSandboxNotifySink::OnSandboxSubmission(void*, const wchar_t* first, const wchar_t* second) {
  if (!Valid()) return E_INVALIDARG;
  // Both texts are required; a report with either text missing leaves the previous report in
  // place.
  if (!first || !second) return E_UNEXPECTED;
  std::lock_guard<std::mutex> guard(m_lock);
  m_first = first;
  m_second = second;
  m_held = true;
  return S_OK;
}

void CSandboxNotifySink::ClearTexts() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_first.clear();
  m_second.clear();
  m_held = false;
}

bool CSandboxNotifySink::SecondText(std::wstring& out) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_held) return false;
  out = m_second;
  return true;
}

CSophosScannerEx::~CSophosScannerEx() { EndOfLife(); }

// Selector 0 only raises the flag; the sink is created on the next GetSavi with an engine bound.
// Any exception is reported and answered with -1.
std::int32_t CSophosScannerEx::SandboxRequest(std::uint32_t selector, std::uintptr_t, std::uintptr_t,
                                              std::uint8_t* buffer, std::uint32_t bufferSize,
                                              std::uint32_t* length) {
  try {
    switch (selector) {
      case 0:
        ScanLog(GetLogger(), kScanLogProgress, ScannerTexts::kLogSandboxRegistering);
        m_sandboxEnabled = true;
        return 0;
      case 1:
        return CopyReport(buffer, bufferSize, length);
      default:
        return 1;
    }
  } catch (...) {
    ReportException(nullptr);
    return -1;
  }
}

std::int32_t CSophosScannerEx::CopyReport(std::uint8_t* buffer, std::uint32_t bufferSize, std::uint32_t* length) {
  std::wstring report;
  bool held = false;
  {
    std::lock_guard<std::mutex> guard(m_sinkLock);
    // Only the read of the report happens under m_sinkLock; the conversion and copy below work on
    // a local string.
    held = m_sink && m_sink->SecondText(report);
  }
  if (!held) {
    if (length) *length = 0;
    return 0;
  }
  Vexscan::CScannerString converted;
  converted = report.c_str();
  const char* text = converted.c_str();
  // Size of the UTF-8 text including its NUL: five characters need 6. *length is set before the
  // size check, so a host answered with 2 learns how large a buffer to offer.
  std::uint32_t needed = static_cast<std::uint32_t>(std::strlen(text) + 1);
  if (length) *length = needed;
  if (!buffer || bufferSize < needed) return 2;
  std::memcpy(buffer, text, needed);
  return 0;
}

ComPtr<ISaviEngine> CSophosScannerEx::GetSavi(Vexscan::ScannerInfo& info, std::wstring& errorText) {
  // Only the side effect is kept from the base call; the engine is fetched again through Engine()
  // below.
  CSophosScanner::GetSavi(info, errorText).Reset();
  if (HasEngine() && m_sandboxEnabled) {
    std::unique_lock<std::mutex> guard(m_sinkLock);
    if (!m_sink) {
      m_sink = new CSandboxNotifySink;
      ComPtr<ISaviEngine> engine = Engine();
      HRESULT registered = engine->RegisterNotification(IID_ISandboxNotify, m_sink, nullptr);
      HRESULT enabled = SUCCEEDED(registered) ? engine->SetConfigValue(L"CloudSandbox", SAVI_TYPE_BOOLEAN, L"1")
                                              : registered;
      if (FAILED(registered) || FAILED(enabled)) {
        // Unlocked before UnloadSavi, which locks m_sinkLock itself; std::mutex is not recursive,
        // so calling it while still locked would deadlock.
        guard.unlock();
        ScanLog(GetLogger(), kScanLogProgress, ScannerTexts::kLogSandboxFailed);
        errorText = Utf8ToWide(ScannerTexts::kLogSandboxFailed);
        UnloadSavi();
        return {};
      }
    } else {
      m_sink->ClearTexts();
    }
  }
  return Engine();
}

void CSophosScannerEx::UnloadSavi() {
  {
    std::lock_guard<std::mutex> guard(m_sinkLock);
    // The scanner's reference is released and the pointer cleared under the lock, so CopyReport
    // never sees a released sink.
    if (m_sink) {
      m_sink->Release();
      m_sink = nullptr;
    }
  }
  CSophosScanner::UnloadSavi();
}

}  // namespace PalderSoftware
