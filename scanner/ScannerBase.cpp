#include "scanner/ScannerBase.h"

#include <chrono>
#include <thread>

namespace PalderSoftware {

Vexscan::HRESULT CScannerBase::QueryInterface(const Vexscan::GUID&, void**) { return kScannerNoInterface; }

Vexscan::ULONG CScannerBase::AddRef() { return ++m_references; }

Vexscan::ULONG CScannerBase::Release() {
  std::uint32_t left = --m_references;
  if (left == 0) delete this;
  return left;
}

std::uint32_t CScannerBase::GetInterfaceVersion() { return Vexscan::kScannerInterfaceVersion; }

bool CScannerBase::SetLogger(Vexscan::IScannerLogger* logger) {
  if (!logger || logger->GetVersion() < Vexscan::kLoggerVersion) return false;
  m_logger = logger;
  return true;
}

Vexscan::IScannerLogger* CScannerBase::GetLogger() { return m_logger; }

template <typename Body>
std::int32_t CThreadSafeScannerBase::Dispatch(Operation operation, Vexscan::CScannerString* busyMessage, Body body) {
  if (!m_instanceLock.Lock(0)) {
    bool entered = false;
    for (;;) {
      std::int32_t running = m_operation.load();
      if (running == kIdle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (m_instanceLock.Lock(0)) {
          entered = true;
          break;
        }
        continue;
      }
      bool scanning = running == kScan || running == kScanAndClean;
      bool scanRequested = operation == kScan || operation == kScanAndClean;
      if (scanning && scanRequested) {
        if (busyMessage) *busyMessage = ScannerTexts::kBusy;
        return -1;
      }
      break;
    }
    if (!entered) m_instanceLock.Lock();
  }
  m_operation = operation;
  std::int32_t result = body();
  m_operation = kIdle;
  m_instanceLock.Unlock();
  return result;
}

std::int32_t CThreadSafeScannerBase::Initialise(Vexscan::ScannerHostConfig* config, Vexscan::ScannerInfo* info,
                                                Vexscan::CScannerString* errorText) {
  AddToRegistry();
  return Dispatch(kInitialise, nullptr, [&] { return DoInitialise(config, info, errorText); });
}

std::int32_t CThreadSafeScannerBase::ScanFile(const char* fileName, Vexscan::CScannerString* virusName,
                                              Vexscan::CScannerString* message) {
  return Dispatch(kScan, message, [&] { return DoScanFile(fileName, virusName, message); });
}

std::int32_t CThreadSafeScannerBase::ScanAndCleanFile(const char* fileName, Vexscan::CScannerString* message) {
  return Dispatch(kScanAndClean, message, [&] { return DoScanAndCleanFile(fileName, message); });
}

std::int32_t CThreadSafeScannerBase::Terminate() {
  Vexscan::CScannerString scratch;
  Dispatch(kTerminate, nullptr, [&] {
    DoTerminate(&scratch);
    return 0;
  });
  return 0;
}

void CThreadSafeScannerBase::Shutdown() {
  if (m_shutDown) return;
  m_shutDown = true;
  Vexscan::CScannerString scratch;
  Dispatch(kTerminate, nullptr, [&] {
    DoTerminate(&scratch);
    return 0;
  });
  Dispatch(kLeaveRegistry, nullptr, [&] {
    RemoveFromRegistry();
    return 0;
  });
}

}  // namespace PalderSoftware
