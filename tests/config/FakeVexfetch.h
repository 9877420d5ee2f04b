/*
 * Test double for IVexfetchControl. Each service call takes one mutex, counts or records what it
 * was asked in FakeServiceState, and copies the scripted values out. Every call but
 * GetLastErrorText checks Reachable first, so a down service throws error 1722 prefixed with that
 * call's failure text. Tests change the script and read the record through With and State, which
 * take the same lock. Hold stalls version requests on a condition variable until it is released.
 */
#pragma once
// A scripted updater service behind the control calls: what it reports, and
// what it was asked. Safe to use from the test and the window's worker at
// once. With `down` set, every call fails as an unreachable service does.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rpc/RpcTexts.h"
#include "config/VexfetchControl.h"
#include "rpc/RPCException.h"

namespace VexgardTest {

// One SetUpdaterSettings call's arguments, in the order they were passed.
struct SentSettings {
  std::int64_t interval = 0;
  std::wstring server;
  std::uint16_t port = 0;
  std::wstring user;
  std::wstring password;
  bool liveProtection = false;
  std::wstring dns;
};

// The script and the record of one fake service, touched only under the fake's lock.
struct FakeServiceState {
  bool down = false;
  // Version information.
  std::wstring engineVersion = L"3.1";
  std::wstring datVersion = L"4.50";
  std::int32_t threats = 12;
  std::int64_t releaseDate = 0;
  // Status.
  std::int64_t lastUpdate = 0;
  std::int64_t nextUpdate = 0;
  bool running = false;
  std::wstring status = L"Vexgard up-to-date.";
  std::vector<SophosLogEntry> log;
  std::vector<SophosIDEDetails> ides;
  // Settings.
  std::int64_t interval = 3600;
  std::wstring server;
  std::uint16_t port = 0;
  std::wstring user;
  bool liveProtection = false;
  std::wstring dns;
  // A false answer to SetUpdaterSettings with this text.
  std::optional<std::wstring> refuseSettings;
  // What was asked.
  int versionCalls = 0;
  int ideCalls = 0;
  int starts = 0;
  int cancels = 0;
  std::vector<SentSettings> sent;
};

class CFakeVexfetch : public PalderSoftware::IVexfetchControl {
 public:
  // Runs f on the state under the lock.
  template <class F>
  auto With(F f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return f(m_state);
  }
  // Returns a copy taken under the lock, so a test reads counters without racing the window's
  // worker.
  FakeServiceState State() {
    return With([](FakeServiceState& s) { return s; });
  }

  // While held, version requests wait, as they do at a service whose
  // settings a deployment holds.
  void Hold(bool held) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = held;
    // notify_all after the change, so every version request waiting in the predicate rechecks
    // m_held.
    m_released.notify_all();
  }

  bool GetSophosVersionInfo(std::wstring& engineVersion, std::wstring& datVersion, std::int32_t& threats,
                            std::int64_t& releaseDate) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Waits with the lock released while held; the count and the reachability check come after, so
    // a held request is counted only once it proceeds.
    m_released.wait(lock, [&] { return !m_held; });
    ++m_state.versionCalls;
    Reachable(PalderSoftware::RPCClient::RpcTexts::kVersionInfoFailed);
    engineVersion = m_state.engineVersion;
    datVersion = m_state.datVersion;
    threats = m_state.threats;
    releaseDate = m_state.releaseDate;
    return true;
  }
  bool GetSophosIDEDetails(PalderSoftware::RPCClient::TRPCClientArray<SophosIDEDetails>& details) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_state.ideCalls;
    Reachable(PalderSoftware::RPCClient::RpcTexts::kIdeDetailsFailed);
    // Appends to details without clearing them first, unlike the log call below.
    for (const auto& ide : m_state.ides) details.Items().push_back(ide);
    return true;
  }
  void StartUpdate() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    Reachable(PalderSoftware::RPCClient::RpcTexts::kStartUpdateFailed);
    ++m_state.starts;
    m_state.running = true;
  }
  void CancelUpdate() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    Reachable(PalderSoftware::RPCClient::RpcTexts::kCancelUpdateFailed);
    ++m_state.cancels;
    m_state.running = false;
  }
  bool GetUpdaterStatus(std::int64_t& lastUpdate, std::int64_t& nextUpdate, bool& running,
                        std::wstring& status) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    Reachable(PalderSoftware::RPCClient::RpcTexts::kStatusFailed);
    lastUpdate = m_state.lastUpdate;
    nextUpdate = m_state.nextUpdate;
    running = m_state.running;
    status = m_state.status;
    return true;
  }
  bool GetUpdaterLogEntries(PalderSoftware::RPCClient::TRPCClientArray<SophosLogEntry>& entries) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The array is cleared before the reachability check, so a down service leaves it empty.
    entries.Clear();
    Reachable(PalderSoftware::RPCClient::RpcTexts::kLogEntriesFailed);
    for (const auto& entry : m_state.log) entries.Items().push_back(entry);
    return true;
  }
  bool GetUpdaterSettings(std::int64_t& interval, std::wstring& server, std::uint16_t& port, std::wstring& user,
                          bool& liveProtection, std::wstring& dns) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    Reachable(PalderSoftware::RPCClient::RpcTexts::kGetSettingsFailed);
    interval = m_state.interval;
    server = m_state.server;
    port = m_state.port;
    user = m_state.user;
    liveProtection = m_state.liveProtection;
    dns = m_state.dns;
    return true;
  }
  bool SetUpdaterSettings(std::int64_t interval, const std::wstring& server, std::uint16_t port,
                          const std::wstring& user, const std::wstring& password, bool liveProtection,
                          const std::wstring& dns) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    Reachable(PalderSoftware::RPCClient::RpcTexts::kSetSettingsFailed);
    // A scripted refusal stores its text for GetLastErrorText and adds nothing to sent.
    if (m_state.refuseSettings) {
      m_lastError = *m_state.refuseSettings;
      return false;
    }
    m_state.sent.push_back({interval, server, port, user, password, liveProtection, dns});
    return true;
  }
  std::wstring GetLastErrorText() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastError;
  }

 private:
  // Every caller already holds m_mutex, so this reads m_state.down without locking.
  void Reachable(const std::string& context) {
    if (m_state.down) throw CRPCException(1722, context + ". Error 1722 - The RPC server is unavailable.\r\n");
  }

  std::mutex m_mutex;
  std::condition_variable m_released;
  // True while Hold is in force; guarded by m_mutex and waited on through m_released.
  bool m_held = false;
  FakeServiceState m_state;
  std::wstring m_lastError;
};

}  // namespace VexgardTest
