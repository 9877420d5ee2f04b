// The scanner object as the host and the engine see it: its interfaces, its
// notification part, its place in the process's registry and the end of its
// life. Binding the engine, scanning and cleaning live in their own files.
#include "scanner/SophosScanner.h"

#include <atomic>
#include <cstring>

#include "common/platform/Clock.h"
#include "common/text/StringConversion.h"

namespace PalderSoftware {

namespace {

std::atomic<IClock*> g_clock{nullptr};

}  // namespace

IClock& ScannerClock() {
  IClock* clock = g_clock.load();
  return clock ? *clock : SystemClock();
}

void SetScannerClock(IClock* clock) { g_clock = clock; }

// ---- Notification part -----------------------------------------------------

HRESULT CSweepNotifyPart::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_ISweepNotify) {
    AddRef();
    *object = static_cast<ISweepNotify*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG CSweepNotifyPart::AddRef() {
  if (m_counting == Counting::kObject) return m_owner.AddRef();
  return ++m_references;
}

ULONG CSweepNotifyPart::Release() {
  if (m_counting == Counting::kObject) return m_owner.Release();
  return --m_references;
}

HRESULT CSweepNotifyPart::OnFileFound(void*, REFIID, ISweepResult*) { return SAVI_S_NOTIFY_CONTINUE; }

// Nothing is thrown back into the engine: a notification that fails makes
// the file's verdict a failure.
HRESULT CSweepNotifyPart::OnVirusFound(void*, REFIID, ISweepResult* result) {
  try {
    m_owner.OnVirus(result);
  } catch (...) {
    m_owner.OnNotificationFailed();
  }
  return SAVI_S_NOTIFY_ACKNOWLEDGED;
}

HRESULT CSweepNotifyPart::OnErrorFound(void*, REFIID, ISweepError* error) {
  try {
    m_owner.OnError(error);
  } catch (...) {
    m_owner.OnNotificationFailed();
  }
  return SAVI_S_NOTIFY_ACKNOWLEDGED;
}

// ---- The scanner -----------------------------------------------------------

CSophosScanner::CSophosScanner() = default;

CSophosScanner::~CSophosScanner() { EndOfLife(); }

void CSophosScanner::EndOfLife() {
  // The engine is terminated while the moniker is still ours: no other
  // process can take the name while this engine uses it.
  Shutdown();
  m_moniker.Release();
}

Vexscan::HRESULT CSophosScanner::QueryInterface(const Vexscan::GUID& iid, void** object) {
  GUID asked{};
  static_assert(sizeof asked == sizeof iid);
  std::memcpy(&asked, &iid, sizeof asked);
  if (!(asked == IID_IUnknown) && !(asked == IID_ISweepNotify)) return kScannerNoInterface;
  if (!object) return E_POINTER;
  m_hostPart.AddRef();
  *object = static_cast<ISweepNotify*>(&m_hostPart);
  return S_OK;
}

bool CSophosScanner::SetLogger(Vexscan::IScannerLogger* logger) {
  bool accepted = CScannerBase::SetLogger(logger);
  // The settings log through the object's logger; a logger whose version was
  // refused is never called.
  if (accepted || !logger) m_settings.logger = logger;
  return accepted;
}

Vexscan::IScannerLogger* CSophosScanner::GetLogger() { return CScannerBase::GetLogger(); }

void CSophosScanner::AddToRegistry() {
  if (m_registered.exchange(true)) return;
  CScannerRegistry::Process().Add(this);
}

void CSophosScanner::RemoveFromRegistry() { CScannerRegistry::Process().Remove(this); }

void CSophosScanner::OnNotificationFailed() noexcept {
  m_state = -1;
  m_errorNotified = true;
  Vexscan::CScannerString text;
  ReportException(&text);
  try {
    m_detail = Utf8ToWide(text.c_str());
  } catch (...) {
    m_detail.clear();
  }
}

void CSophosScanner::ResetScanState() {
  m_state = 0;
  m_errorNotified = false;
  m_virusName.clear();
  m_detail.clear();
}

std::int32_t CSophosScanner::DoTerminate(Vexscan::CScannerString*) {
  UnloadSavi();
  return 0;
}

}  // namespace PalderSoftware
