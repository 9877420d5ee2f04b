/*
 * Fake scanners for pool tests: CreateFake makes one only for the current interface version, and
 * every fake adds to shared atomic counters of creations, releases and refused scans, which
 * ResetFakes sets back between tests. ScanFile only try-locks a mutex of its own object, so a
 * second thread entering the same object at once is refused and counted instead of waiting, and
 * the short sleep widens that window. Initialise reads the data version under g_versionLock, so a
 * test may change it while scanners start, or make Initialise fail through g_initialiseFails.
 */
#pragma once
// Scanner objects of the tests' own, made by a factory a pool can be given:
// they refuse a second scan at once, as the plug-in's do, and count what
// happens to them.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "scanner/include/vexscan/ScannerInterface.h"

namespace VexgardTest {

inline std::atomic<int> g_created{0};
inline std::atomic<int> g_released{0};
inline std::atomic<int> g_refusedInUse{0};
inline std::atomic<bool> g_initialiseFails{false};
inline std::string g_dataVersion = "1.0";
inline std::mutex g_versionLock;

class CFakeScanner : public IScanner {
 public:
  Vexscan::HRESULT QueryInterface(const Vexscan::GUID&, void**) override { return static_cast<Vexscan::HRESULT>(0x80004002); }
  Vexscan::ULONG AddRef() override { return ++m_references; }
  // The count drops atomically; only the call that reaches zero counts the release and deletes the
  // object. A new fake starts at one reference, so one Release frees it.
  Vexscan::ULONG Release() override {
    Vexscan::ULONG left = --m_references;
    if (left == 0) {
      ++g_released;
      delete this;
    }
    return left;
  }
  std::int32_t Initialise(ScannerHostConfig*, ScannerInfo* info, CScannerString* error) override {
    if (g_initialiseFails) {
      *error = "pSavi is null: no engine";
      return -1;
    }
    std::lock_guard<std::mutex> guard(g_versionLock);
    info->engineVersion = "3.82";
    info->virusDataVersion = g_dataVersion.c_str();
    return 0;
  }
  std::int32_t ScanFile(const char*, CScannerString*, CScannerString* message) override {
    std::unique_lock<std::mutex> busy(m_busy, std::try_to_lock);
    if (!busy) {
      ++g_refusedInUse;
      *message = "Scanner is in use by another thread.";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 0;
  }
  std::int32_t ScanAndCleanFile(const char*, CScannerString*) override { return 1; }
  std::int32_t Terminate() override { return 0; }
  std::uint32_t GetInterfaceVersion() override { return Vexscan::kScannerInterfaceVersion; }
  bool SetLogger(IScannerLogger*) override { return true; }

 private:
  std::atomic<Vexscan::ULONG> m_references{1};
  std::mutex m_busy;
};

inline IScanner* CreateFake(std::int32_t version) {
  // Any other version gets nullptr and is not counted in g_created.
  if (version != static_cast<std::int32_t>(Vexscan::kScannerInterfaceVersion)) return nullptr;
  ++g_created;
  return new CFakeScanner;
}

inline void ResetFakes() {
  g_created = g_released = g_refusedInUse = 0;
  g_initialiseFails = false;
  // Under the lock, because Initialise may be reading the version on another thread.
  std::lock_guard<std::mutex> guard(g_versionLock);
  g_dataVersion = "1.0";
}

}  // namespace VexgardTest
