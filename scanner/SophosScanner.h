#pragma once
// The scanner object: one engine instance bound from the published engine
// folder, configured from the product key, and used to scan and disinfect
// files. CSophosScannerEx adds the sandbox notification.
#include <cstdint>
#include <string>

#include "common/engine/MonikerLock.h"
#include "common/engine/SaviInterfaces.h"
#include "scanner/EngineLibrary.h"
#include "scanner/EngineSettings.h"
#include "scanner/ScannerBase.h"
#include "scanner/ScannerRegistry.h"

namespace PalderSoftware {

class IClock;

// The clock of the full checks; tests replace it (null restores the real one).
IClock& ScannerClock();
void SetScannerClock(IClock* clock);

inline constexpr int kBindAttempts = 12;
inline constexpr std::int64_t kFullCheckSeconds = 15;

// The wide form of a file name given in the thread's code page (UTF-8);
// false when the name does not convert.
bool WideFileName(const char* name, std::wstring& out);

class CSophosScanner;

// The object's notification part. The object has two: the one it hands out
// from QueryInterface counts its references with the object's own count, so
// whatever part a host keeps keeps the object alive; the one registered with
// the engine counts apart, so that the engine's hold does not keep the object
// alive for ever (the object terminates its engine, which drops that hold,
// before it goes).
class CSweepNotifyPart : public ISweepNotify {
 public:
  enum class Counting { kOwn, kObject };
  CSweepNotifyPart(CSophosScanner& owner, Counting counting) : m_owner(owner), m_counting(counting) {}
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT OnFileFound(void* token, REFIID iid, ISweepResult* result) override;
  HRESULT OnVirusFound(void* token, REFIID iid, ISweepResult* result) override;
  HRESULT OnErrorFound(void* token, REFIID iid, ISweepError* error) override;

 private:
  CSophosScanner& m_owner;
  Counting m_counting;
  std::atomic<ULONG> m_references{0};
};

class CSophosScanner : public CThreadSafeScannerBase, public IReloadableScanner {
 public:
  CSophosScanner();
  ~CSophosScanner() override;

  // IUnknown and the notification interface id give the notification part,
  // which shares the object's reference count.
  Vexscan::HRESULT QueryInterface(const Vexscan::GUID& iid, void** object) override;
  bool SetLogger(Vexscan::IScannerLogger* logger) override;
  Vexscan::IScannerLogger* GetLogger() override;

  // The list of the engine's virus-data files, at level 0.
  virtual HRESULT LogIdeDetails();

  // IReloadableScanner.
  bool TryEnter() override { return CThreadSafeScannerBase::TryEnter(); }
  void Leave() override { CThreadSafeScannerBase::Leave(); }
  void UnloadForReload() override { UnloadSavi(); }

  // The notifications, on the sweeping thread.
  void OnVirus(ISweepResult* result);
  void OnError(ISweepError* error);
  // A notification met an exception: the file counts as not scanned.
  void OnNotificationFailed() noexcept;

 protected:
  void AddToRegistry() override;
  void RemoveFromRegistry() override;
  std::int32_t DoInitialise(Vexscan::ScannerHostConfig* config, Vexscan::ScannerInfo* info,
                            Vexscan::CScannerString* errorText) override;
  std::int32_t DoScanFile(const char* fileName, Vexscan::CScannerString* virusName,
                          Vexscan::CScannerString* message) override;
  std::int32_t DoScanAndCleanFile(const char* fileName, Vexscan::CScannerString* message) override;
  std::int32_t DoTerminate(Vexscan::CScannerString* errorText) override;

  // The bound engine with a reference for the caller, binding or rebinding
  // it first when needed; null with the reason in errorText.
  virtual ComPtr<ISaviEngine> GetSavi(Vexscan::ScannerInfo& info, std::wstring& errorText);
  virtual void UnloadSavi();
  ComPtr<ISaviEngine> BindWithRetries(Vexscan::ScannerInfo& info, std::wstring& errorText);
  bool HasEngine() const { return static_cast<bool>(m_savi); }
  // From the most derived destructor: the engine is unloaded and the object
  // leaves the registry, then the moniker lock file goes.
  void EndOfLife();
  ComPtr<ISaviEngine> Engine() const { return m_savi; }

 private:
  bool ConfigureEngine(std::wstring& errorText);
  bool ReportVersion(Vexscan::ScannerInfo& info, std::wstring& errorText);
  void ResetScanState();

  CSweepNotifyPart m_notify{*this, CSweepNotifyPart::Counting::kOwn};
  CSweepNotifyPart m_hostPart{*this, CSweepNotifyPart::Counting::kObject};
  EngineSettings m_settings;
  ComPtr<ISaviEngine> m_savi;
  ComPtr<IMailScanContext> m_scanContext;
  EngineModule m_module = 0;
  std::int64_t m_lastFullCheck = 0;
  bool m_virusDataOld = false;
  CMonikerLock m_moniker;
  std::wstring m_lockFolder = L"Temp";
  std::wstring m_installFolder;
  std::atomic<bool> m_registered{false};

  std::int32_t m_state = 0;
  bool m_errorNotified = false;
  std::wstring m_virusName;
  std::wstring m_detail;
};

}  // namespace PalderSoftware
