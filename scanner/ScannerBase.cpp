/*
 * Gives scanner objects a shared reference count, logger and exception reporting, and runs each
 * host operation through Dispatch. Dispatch enters the instance lock and announces the operation
 * in m_operation so waiting threads can see what runs. It then calls the Do* body and turns any
 * exception into a result code plus text through ReportException. Initialise registers the object
 * before its dispatch; Shutdown terminates and then leaves the registry.
 */
#include "scanner/ScannerBase.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "common/base/ExceptionBase.h"
#include "common/platform/Com.h"
#include "common/text/StringFormat.h"
#include "scanner/ScannerLog.h"

namespace PalderSoftware {

Vexscan::HRESULT CScannerBase::QueryInterface(const Vexscan::GUID&, void**) { return kScannerNoInterface; }

Vexscan::ULONG CScannerBase::AddRef() { return ++m_references; }

Vexscan::ULONG CScannerBase::Release() {
  // The count starts at 1, so the object is deleted when the last of its references, including its
  // creator's, is released.
  std::uint32_t left = --m_references;
  if (left == 0) delete this;
  return left;
}

std::uint32_t CScannerBase::GetInterfaceVersion() { return Vexscan::kScannerInterfaceVersion; }

bool CScannerBase::SetLogger(Vexscan::IScannerLogger* logger) {
  try {
    // A refused logger leaves the previous one in place.
    if (!logger || logger->GetVersion() < Vexscan::kLoggerVersion) return false;
  } catch (...) {
    // A logger that cannot say its version is refused.
    return false;
  }
  m_logger = logger;
  return true;
}

Vexscan::IScannerLogger* CScannerBase::GetLogger() { return m_logger; }

std::string CurrentExceptionText() {
  try {
    // Rethrows the exception currently being handled so its text can be picked by type. It may
    // only be called inside a catch block, since a bare throw with no active exception calls
    // std::terminate.
    throw;
  } catch (const ExceptionBase& e) {
    return e.Message();
  } catch (const _com_error& e) {
    return e.ErrorMessage();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return ScannerTexts::kUnknownException;
  }
}

void CScannerBase::ReportException(Vexscan::CScannerString* text) noexcept {
  try {
    std::string what = FormatString(ScannerTexts::kException, CurrentExceptionText().c_str());
    if (text) *text = what.c_str();
    ScanLog(GetLogger(), kScanLogProgress, "%s", what.c_str());
  } catch (...) {
    // If formatting, assigning or logging throws, text is reset instead, so nothing escapes this
    // noexcept function.
    if (text) text->Assign(nullptr);
  }
}

namespace {

// Holds the instance lock with the running operation announced; both are
// given up however the operation ends.
class COperationScope {
 public:
  COperationScope(CCriticalSection& lock, std::atomic<std::int32_t>& running, std::int32_t operation)
      : m_lock(lock), m_running(running) {
    m_running = operation;
  }
  COperationScope(const COperationScope&) = delete;
  COperationScope& operator=(const COperationScope&) = delete;
  ~COperationScope() {
    m_running = 0;
    m_lock.Unlock();
  }

 private:
  CCriticalSection& m_lock;
  std::atomic<std::int32_t>& m_running;
};

}  // namespace

template <typename Body>
std::int32_t CThreadSafeScannerBase::Dispatch(Operation operation, Vexscan::CScannerString* busyMessage,
                                              Vexscan::CScannerString* failureText, Body body) noexcept {
  if (!m_instanceLock.Lock(0)) {
    bool entered = false;
    for (;;) {
      std::int32_t running = m_operation.load();
      // Idle with the lock taken means the holder has locked but not yet announced, or has
      // announced 0 in the scope destructor just before unlocking. This polls every millisecond
      // until it enters.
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
      // Only scan against scan fails at once: a ScanFile during ScanAndCleanFile returns -1, while
      // a Terminate during a scan waits on the Lock below.
      if (scanning && scanRequested) {
        if (busyMessage) *busyMessage = ScannerTexts::kBusy;
        return -1;
      }
      break;
    }
    if (!entered) m_instanceLock.Lock();
  }
  // The scope's destructor clears the announcement and unlocks, also when the catch below returns.
  COperationScope scope(m_instanceLock, m_operation, operation);
  try {
    return body();
  } catch (...) {
    ReportException(failureText);
    return operation == kInitialise || operation == kScan || operation == kScanAndClean ? -1 : 0;
  }
}

std::int32_t CThreadSafeScannerBase::Initialise(Vexscan::ScannerHostConfig* config, Vexscan::ScannerInfo* info,
                                                Vexscan::CScannerString* errorText) {
  try {
    // Registration runs outside the instance lock; if it throws, initialisation stops with -1
    // before the body runs.
    AddToRegistry();
  } catch (...) {
    ReportException(errorText);
    return -1;
  }
  return Dispatch(kInitialise, nullptr, errorText, [&] { return DoInitialise(config, info, errorText); });
}

std::int32_t CThreadSafeScannerBase::ScanFile(const char* fileName, Vexscan::CScannerString* virusName,
                                              Vexscan::CScannerString* message) {
  return Dispatch(kScan, message, message, [&] { return DoScanFile(fileName, virusName, message); });
}

std::int32_t CThreadSafeScannerBase::ScanAndCleanFile(const char* fileName, Vexscan::CScannerString* message) {
  return Dispatch(kScanAndClean, message, message, [&] { return DoScanAndCleanFile(fileName, message); });
}

std::int32_t CThreadSafeScannerBase::Terminate() {
  Vexscan::CScannerString scratch;
  // The body's text goes to a scratch string, so Terminate reports 0 whatever happens.
  Dispatch(kTerminate, nullptr, nullptr, [&] {
    DoTerminate(&scratch);
    return 0;
  });
  return 0;
}

void CThreadSafeScannerBase::Shutdown() {
  if (m_shutDown) return;
  m_shutDown = true;
  Vexscan::CScannerString scratch;
  Dispatch(kTerminate, nullptr, nullptr, [&] {
    DoTerminate(&scratch);
    return 0;
  });
  // Removal is a second dispatch, so the lock is released and retaken between terminating and
  // leaving the registry.
  Dispatch(kLeaveRegistry, nullptr, nullptr, [&] {
    RemoveFromRegistry();
    return 0;
  });
}

}  // namespace PalderSoftware
