/*
 * Loads the updater's settings from the product registry key into one SettingsBlock, opens the
 * text log, creates the folders, and writes single settings back when the control side changes
 * them. LoadSettings runs first; any program exception is caught, kept as the load error and sent
 * to the event log. SetUpdateInterval, SetProxySettings and SetLiveProtectionValue write the
 * registry before the block, so a failed write leaves the block as it was. The proxy fields change
 * under the shared settings lock, and the update times are atomics.
 */
#include "updater/context/UpdaterSettings.h"
#include "updater/context/LogLevels.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/files/EnsureDirectory.h"
#include "common/platform/ErrorText.h"
#include "common/platform/MachineRoot.h"
#include "common/platform/SafeOpen.h"
#include "common/base/PalderException.h"
#include "common/files/PathNames.h"
#include "common/registry/ProductKey.h"
#include "common/registry/RegistryKey.h"
#include "common/text/StringConversion.h"
#include "common/platform/SyncObject.h"
#include "common/platform/Win32Errors.h"
#include "updater/context/DurationText.h"
#include "updater/context/PasswordScrambler.h"

namespace PalderSoftware {
namespace {

namespace PK = ProductKey;

// For example, 0 gives 600, 7200 gives 3600, and 1800 stays 1800.
std::int64_t ClampInterval(std::int64_t seconds) {
  if (seconds >= kMaxUpdateInterval) return kMaxUpdateInterval;
  if (seconds < kMinUpdateInterval) return kMinUpdateInterval;
  return seconds;
}

// True only for an existing regular file; a folder of that name gives false.
bool FileExists(const std::wstring& path) {
  struct stat st;
  return ::stat(WideToUtf8(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The stored (scrambled) password from the private key. One left in the
// product key by an earlier version, where gateways could read it, is moved.
std::wstring LoadStoredPassword(CRegistryKey& productKey) {
  // The private key's password wins. A non-empty copy in the product key is moved there only when
  // the private one is empty. Whenever the product key holds the value, it is deleted, whether or
  // not it was moved.
  CRegistryKey secrets;
  secrets.Create(HKEY_LOCAL_MACHINE, PK::kPrivatePath, KEY_READ | KEY_WRITE);
  std::wstring stored, exposed;
  secrets.QueryString(PK::kProxyPassword, stored, L"");
  if (productKey.QueryString(PK::kProxyPassword, exposed, L"")) {
    if (stored.empty() && !exposed.empty()) {
      secrets.SetString(PK::kProxyPassword, exposed);
      stored = exposed;
    }
    productKey.DeleteValue(PK::kProxyPassword, false);
  }
  return stored;
}

}  // namespace

CUpdaterSettings::CUpdaterSettings(IServiceLog& log, IEventLogging& events, CTextLog& textLog,
                                   CCriticalSection& settingsLock, IClock& clock)
    : m_log(log), m_events(events), m_textLog(textLog), m_lock(settingsLock), m_clock(clock) {}

// Joins the value to the install path and makes the folder. On failure it throws with the system's
// reason, which LoadSettings turns into a configuration error.
std::wstring CUpdaterSettings::ResolveFolder(const std::wstring& value) {
  std::wstring folder = CombinePath(m_block.installPath, value);
  if (!EnsureDirectory(folder, true)) {
    throw CPalderException::Format("Path '%s' cannot be created - %s", WideToUtf8(folder).c_str(),
                                   SystemDescription(GetLastError()).c_str());
  }
  return folder;
}

bool CUpdaterSettings::LoadSettings() {
  m_loadError.clear();
  try {
    CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, PK::kPath, KEY_ALL_ACCESS);
    key.QueryString(PK::kInstallPath, m_block.installPath);

    std::wstring value;
    key.QueryString(PK::kLogs, value, L"Logs");
    m_block.logDirectory = ResolveFolder(value);
    // The text log opens as soon as its folder exists, so the rest of the load can be logged. It
    // keeps daily files for 7 days, has no size limit, and uses locked writes with thread ids and
    // a version header.
    m_textLog.Open(WideToUtf8(CombinePath(m_block.logDirectory, std::wstring(L"Vexfetch"))), 7, 0, true, true, true);
    DWORD mask = 0;
    // The default mask has every bit set except bit 0.
    key.QueryDword(PK::kLogMask, mask, 0xFFFFFFFE);
    m_textLog.SetMask(mask);

    key.QueryString(PK::kTemp, value, L"Temp");
    m_block.tempDirectory = ResolveFolder(value);
    m_block.privateDirectory = Utf8ToWide(MachineRoot::PrivateFolder());
    if (!EnsurePrivateFolder(MachineRoot::PrivateFolder()))
      throw CPalderException::Format("Path '%s' cannot be made private to the service - %s",
                                     MachineRoot::PrivateFolder().c_str(),
                                     SystemDescription(Win32ErrorFromErrno(errno)).c_str());
    key.QueryString(PK::kUpdateUrl, m_block.updateUrl, kDefaultUpdateUrl);

    m_block.extractorPath = CombinePath(m_block.installPath, std::wstring(L"7za"));
    // The extractor must exist as a regular file in the install folder, or the load fails.
    if (!FileExists(m_block.extractorPath)) throw CPalderException("7zip executable missing");

    DWORD interval = 0;
    DWORD lastUpdate = 0;
    key.QueryDword(PK::kUpdateInterval, interval, 3600);
    key.QueryDword(PK::kLastUpdate, lastUpdate, 0);
    m_block.lastUpdate = lastUpdate;
    // A last-update time in the future is dropped. A zero last update makes the next update 0,
    // which means due now. With last update 1000 and interval 3600, the next update is 4600.
    if (m_block.lastUpdate > m_clock.Now()) m_block.lastUpdate = 0;
    // A stored interval outside the range is clamped in memory only; the registry keeps the old
    // value until the next write.
    m_block.updateInterval = ClampInterval(interval);
    m_block.nextUpdate = m_block.lastUpdate == 0 ? 0 : m_block.lastUpdate + m_block.updateInterval;

    key.QueryString(PK::kProxyServer, m_block.proxyServer, L"");
    key.QueryString(PK::kProxyUser, m_block.proxyUser, L"");
    std::wstring stored = LoadStoredPassword(key);
    DWORD port = 0;
    key.QueryDword(PK::kProxyPort, port, 0);
    // Only the low 16 bits of the stored port are kept, so 70000 becomes 4464.
    m_block.proxyPort = static_cast<WORD>(port);

    m_block.proxyPassword.clear();
    // A stored password that cannot be unscrambled is reported and left empty, but the load still
    // succeeds.
    if (!stored.empty() && !UnscramblePassword(stored, m_block.proxyPassword)) {
      m_events.LogError("Invalid proxy password");
      m_log.Log(kLogDetail, "Invalid proxy password");
      m_block.proxyPassword.clear();
    }

    DWORD maxUnpacked = 0;
    key.QueryDword(PK::kMaxUnpackedMB, maxUnpacked, static_cast<DWORD>(kDefaultMaxUnpackedMB));
    // Converts MB to bytes: 2048 gives 2^31. Widening before the shift keeps 4096 MB (2^32) from
    // overflowing 32 bits.
    m_block.maxUnpackedBytes = static_cast<std::uint64_t>(maxUnpacked) << 20;

    key.QueryString(PK::kSxlHexIdCustomer, m_block.sxlHexIdCustomer, L"");
    key.QueryString(PK::kSxlServerList, m_block.sxlServerList, L"");
    key.QueryString(PK::kSxlTopLevelDomain, m_block.sxlTopLevelDomain, L"");
    return true;
  } catch (const ExceptionBase& e) {
    m_loadError = e.Message();
    m_events.LogError("Configuration error: %s\r\n", e.Message().c_str());
    return false;
  }
}

// Stamps now as the last update and now + interval as the next one, in memory first. A registry
// failure is only logged, so memory and registry can then differ.
void CUpdaterSettings::RecordUpdateTimes() {
  std::int64_t now = m_clock.Now();
  m_block.lastUpdate = now;
  m_block.nextUpdate = now + m_block.updateInterval;
  try {
    CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, PK::kPath, KEY_ALL_ACCESS);
    key.SetDword(PK::kUpdateInterval, static_cast<DWORD>(m_block.updateInterval));
    // Both times are stored as 32-bit values.
    key.SetDword(PK::kLastUpdate, static_cast<DWORD>(now));
  } catch (const ExceptionBase& e) {
    m_events.LogError("Error updating update times: %s\r\n", e.Message().c_str());
  }
}

bool CUpdaterSettings::SetUpdateInterval(std::int64_t seconds, std::string& error) {
  // Clamped as it is, never cut to 32 bits first: 2^32 + 60 is long, not short.
  std::int64_t interval = ClampInterval(seconds);
  try {
    CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, PK::kPath, KEY_READ | KEY_WRITE);
    key.SetDword(PK::kUpdateInterval, static_cast<DWORD>(interval));
  } catch (const ExceptionBase& e) {
    error = "Unable to set the update interval. " + e.Message();
    return false;
  }
  m_block.updateInterval = interval;
  // The next update follows from the recorded last update. With lastUpdate 0, it becomes just the
  // interval, a time long past.
  m_block.nextUpdate = m_block.lastUpdate + interval;
  m_log.Log(kLogDetail, "Update interval: %s", DurationText(static_cast<QWORD>(interval)).c_str());
  return true;
}

bool CUpdaterSettings::SetProxySettings(const std::wstring& server, WORD port, const std::wstring& user,
                                        const std::wstring& password, bool liveProtection,
                                        const std::wstring& dnsOverride, std::string& error) {
  // The lock is held across the registry writes and the block update, so readers holding it see
  // either the whole old proxy set or the whole new one.
  CSyncLock guard(m_lock);
  // A password that cannot be stored is refused before anything is written,
  // so that the stored proxy settings never mix old and new.
  bool keepPassword = password == kKeepPasswordMarker;
  std::wstring scrambled;
  // The current time seeds the salt, so the same password stored at different seconds gives
  // different stored texts.
  if (!keepPassword && !ScramblePassword(password, static_cast<DWORD>(m_clock.Now()), scrambled)) {
    error = "Unable to update proxy password.";
    return false;
  }
  try {
    CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, PK::kPath, KEY_READ | KEY_WRITE);
    key.SetString(PK::kProxyServer, server);
    key.SetDword(PK::kProxyPort, port);
    key.SetString(PK::kProxyUser, user);
    // Live protection and the DNS override live only in the registry, and the getters below read
    // them from there on every call. Nothing in the block changes for them.
    key.SetDword(PK::kLiveProtectionEnabled, liveProtection ? 1 : 0);
    if (!dnsOverride.empty()) {
      key.SetString(PK::kDnsOverride, dnsOverride);
    } else {
      key.DeleteValue(PK::kDnsOverride, false);
    }
    // With the keep marker, the private key is left alone and the in-memory password stays as
    // loaded.
    if (!keepPassword) {
      CRegistryKey secrets;
      secrets.Create(HKEY_LOCAL_MACHINE, PK::kPrivatePath, KEY_READ | KEY_WRITE);
      secrets.SetString(PK::kProxyPassword, scrambled);
    }
  } catch (const ExceptionBase& e) {
    error = "Unable to update proxy settings. " + e.Message();
    return false;
  }
  if (!keepPassword) m_block.proxyPassword = password;
  m_block.proxyServer = server;
  m_block.proxyPort = port;
  m_block.proxyUser = user;
  return true;
}

void CUpdaterSettings::SetLiveProtectionValue(const std::wstring& name, const std::wstring& text) {
  // Any name other than the first two goes to the top-level domain field.
  std::wstring* target = name == PK::kSxlHexIdCustomer ? &m_block.sxlHexIdCustomer
                         : name == PK::kSxlServerList  ? &m_block.sxlServerList
                                                       : &m_block.sxlTopLevelDomain;
  // The registry is written first and the field changes only afterwards, under the lock. A failed
  // write is logged and leaves the field unchanged. Empty text deletes the value.
  try {
    CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, PK::kPath, KEY_ALL_ACCESS);
    if (!text.empty()) {
      key.SetString(name, text);
    } else {
      key.DeleteValue(name, false);
    }
  } catch (const ExceptionBase& e) {
    m_events.LogError("Error updating %s: %s\r\n", WideToUtf8(name).c_str(), e.Message().c_str());
    return;
  }
  CSyncLock guard(m_lock);
  *target = text;
}

// An absent value counts as true, and so does any program exception.
bool CUpdaterSettings::LiveProtectionEnabled() {
  try {
    CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, PK::kPath, KEY_ALL_ACCESS);
    bool enabled = true;
    key.QueryBool(PK::kLiveProtectionEnabled, enabled);
    return enabled;
  } catch (const ExceptionBase&) {
    return true;
  }
}

// Gives an empty string both for an absent value and after any program exception.
std::wstring CUpdaterSettings::DnsOverride() {
  try {
    CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, PK::kPath, KEY_ALL_ACCESS);
    std::wstring value;
    key.QueryString(PK::kDnsOverride, value);
    return value;
  } catch (const ExceptionBase&) {
    return L"";
  }
}

}  // namespace PalderSoftware
