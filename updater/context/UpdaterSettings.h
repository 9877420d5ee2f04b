#pragma once
// The updater's settings: loaded once from the product key at start, written
// back when they change, and read for the control interface. The proxy
// password is plain in memory and scrambled in the registry.
#include <atomic>
#include <cstdint>
#include <string>

#include "common/platform/Clock.h"
#include "common/platform/CriticalSection.h"
#include "common/platform/Logging.h"
#include "updater/context/TextLog.h"

namespace PalderSoftware {

// The default update server; administrators set UpdateURL to their own.
inline constexpr const wchar_t* kDefaultUpdateUrl = L"https://updates.vexgard.example/vexfetch/";
// The password the configuration tool sends to mean "keep the stored one".
inline constexpr const wchar_t* kKeepPasswordMarker = L"<zpmossyr>";
constexpr std::int64_t kMinUpdateInterval = 600;
constexpr std::int64_t kMaxUpdateInterval = 3600;
constexpr std::uint64_t kDefaultMaxUnpackedMB = 2048;

struct SettingsBlock {
  std::wstring installPath;
  std::wstring logDirectory;
  std::wstring tempDirectory;
  // Only root may open it: downloads, engine reports, the service's locks.
  std::wstring privateDirectory;
  std::wstring updateUrl;
  std::wstring extractorPath;
  std::wstring sxlHexIdCustomer;
  std::wstring sxlServerList;
  std::wstring sxlTopLevelDomain;
  std::uint64_t maxUnpackedBytes = kDefaultMaxUnpackedMB << 20;
  // Read by the control interface while the schedule loop writes them.
  std::atomic<std::int64_t> lastUpdate{0};
  std::atomic<std::int64_t> nextUpdate{0};  // 0: due now
  std::atomic<std::int64_t> updateInterval{kMaxUpdateInterval};
  std::wstring proxyServer;
  WORD proxyPort = 0;
  std::wstring proxyUser;
  std::wstring proxyPassword;
};

// What the settings write to: the service's Log (text log and recent
// messages), its event log and its text log.
class IServiceLog {
 public:
  virtual void Log(DWORD level, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;

 protected:
  ~IServiceLog() = default;
};

class CUpdaterSettings {
 public:
  CUpdaterSettings(IServiceLog& log, IEventLogging& events, CTextLog& textLog, CCriticalSection& settingsLock,
                   IClock& clock);

  // Reads every value, opens the text log, makes the folders; false after the
  // error event "Configuration error: %s\r\n".
  bool LoadSettings();
  // Why the last LoadSettings answered false ("" after a success).
  const std::string& LoadError() const { return m_loadError; }
  void RecordUpdateTimes();
  bool SetUpdateInterval(std::int64_t seconds, std::string& error);
  bool SetProxySettings(const std::wstring& server, WORD port, const std::wstring& user,
                        const std::wstring& password, bool liveProtection, const std::wstring& dnsOverride,
                        std::string& error);
  // name is one of SXLHexIDCustomer, SXLServerList, SXLTopLevelDomain.
  void SetLiveProtectionValue(const std::wstring& name, const std::wstring& text);
  // Read from the registry now; true when it cannot be read.
  bool LiveProtectionEnabled();
  // Read from the registry now; empty when it cannot be read.
  std::wstring DnsOverride();

  // The block; proxy fields under the settings lock, the rest as the
  // service's rules say.
  SettingsBlock& Block() { return m_block; }
  const SettingsBlock& Block() const { return m_block; }

 private:
  std::wstring ResolveFolder(const std::wstring& value);

  IServiceLog& m_log;
  std::string m_loadError;
  IEventLogging& m_events;
  CTextLog& m_textLog;
  CCriticalSection& m_lock;
  IClock& m_clock;
  SettingsBlock m_block;
};

}  // namespace PalderSoftware
