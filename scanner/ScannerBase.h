#pragma once
// The scanner class tree below the host interfaces: CScannerBase (reference
// count, logger, interface version) and CThreadSafeScannerBase, whose
// dispatcher runs every scanner operation under the object's instance lock
// and refuses a second scan on a busy object at once.
#include <atomic>
#include <cstdint>

#include "common/platform/CriticalSection.h"
#include "scanner/ScannerTexts.h"
#include "scanner/include/vexscan/ScannerInterface.h"

namespace PalderSoftware {

inline constexpr Vexscan::HRESULT kScannerNoInterface = static_cast<Vexscan::HRESULT>(0x80004002);

class CScannerBase : public virtual Vexscan::IScanner {
 public:
  CScannerBase() = default;
  CScannerBase(const CScannerBase&) = delete;
  CScannerBase& operator=(const CScannerBase&) = delete;
  ~CScannerBase() override = default;

  Vexscan::HRESULT QueryInterface(const Vexscan::GUID& iid, void** object) override;
  Vexscan::ULONG AddRef() override;
  Vexscan::ULONG Release() override;
  std::uint32_t GetInterfaceVersion() override;
  bool SetLogger(Vexscan::IScannerLogger* logger) override;
  virtual Vexscan::IScannerLogger* GetLogger();

 protected:
  // For a catch block: the exception's text into text (when given) and the
  // log. Nothing crosses to the host.
  void ReportException(Vexscan::CScannerString* text) noexcept;

 private:
  std::atomic<std::uint32_t> m_references{1};
  std::atomic<Vexscan::IScannerLogger*> m_logger{nullptr};
};

class CThreadSafeScannerBase : public CScannerBase {
 public:
  std::int32_t Initialise(Vexscan::ScannerHostConfig* config, Vexscan::ScannerInfo* info,
                          Vexscan::CScannerString* errorText) override;
  std::int32_t ScanFile(const char* fileName, Vexscan::CScannerString* virusName,
                        Vexscan::CScannerString* message) override;
  std::int32_t ScanAndCleanFile(const char* fileName, Vexscan::CScannerString* message) override;
  std::int32_t Terminate() override;

  // Enters the instance lock without waiting; for the unload of every
  // scanner of the process.
  bool TryEnter() { return m_instanceLock.Lock(0); }
  void Leave() { m_instanceLock.Unlock(); }

 protected:
  enum Operation : std::int32_t { kIdle = 0, kLeaveRegistry = 1, kInitialise = 2, kScan = 3, kScanAndClean = 4,
                                  kTerminate = 5 };

  // The operation bodies, run with the instance lock held.
  virtual void AddToRegistry() = 0;
  virtual void RemoveFromRegistry() = 0;
  virtual std::int32_t DoInitialise(Vexscan::ScannerHostConfig* config, Vexscan::ScannerInfo* info,
                                    Vexscan::CScannerString* errorText) = 0;
  virtual std::int32_t DoScanFile(const char* fileName, Vexscan::CScannerString* virusName,
                                  Vexscan::CScannerString* message) = 0;
  virtual std::int32_t DoScanAndCleanFile(const char* fileName, Vexscan::CScannerString* message) = 0;
  virtual std::int32_t DoTerminate(Vexscan::CScannerString* errorText) = 0;

  // The end of an object's life, from the most derived destructor: the
  // engine unloaded (operation 5), then the object leaves the process's
  // registry (operation 1). Runs once.
  void Shutdown();

  // Runs one operation under the instance lock. A scan that finds another
  // scan running answers -1 with the busy text in busyMessage; everything
  // else waits for the lock. The body gets the lock held; the lock is given
  // up however the body ends. An exception from the body becomes the
  // operation's failure (-1, or 0 for terminating and leaving the registry)
  // with its text in failureText.
  template <typename Body>
  std::int32_t Dispatch(Operation operation, Vexscan::CScannerString* busyMessage,
                        Vexscan::CScannerString* failureText, Body body) noexcept;

 private:
  CCriticalSection m_instanceLock;
  std::atomic<std::int32_t> m_operation{kIdle};
  bool m_shutDown = false;
};

}  // namespace PalderSoftware
