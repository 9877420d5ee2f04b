#pragma once
// The engine's settings from the product key: live protection and the mail
// scan context switched on or off, the live-protection parameters with their
// built-in defaults, the DNS server found on the machine, and the engine and
// virus-data hashes the engine was configured with.
#include <string>

#include "common/base/Win32Types.h"

#include "scanner/include/vexscan/ScannerInterface.h"

struct ISaviEngine;

namespace PalderSoftware {

// The live-protection lookup domain and customer identity of our engine.
inline constexpr const wchar_t* kDefaultSxlTopLevelDomain = L"sxl.vexgard.example";
inline constexpr const wchar_t* kDefaultSxlHexIdCustomer = L"3f7c1a9e5b2d4086c1e8a7f0d59b2c64";
// The MD5 digest of "Vexgard" in lowercase hexadecimal.
inline constexpr const wchar_t* kDefaultSxlHexIdMachine = L"7662856b8dbc24c216c3e22e940d36b9";

struct EngineSettings {
  Vexscan::IScannerLogger* logger = nullptr;
  bool liveProtectionEnabled = true;
  bool mailContextEnabled = true;
  std::wstring sxlServerList = L"00010203";
  std::wstring sxlTopLevelDomain = kDefaultSxlTopLevelDomain;
  std::wstring sxlDnsIp1;
  std::wstring sxlHexIdMachine = kDefaultSxlHexIdMachine;
  std::wstring sxlHexIdCustomer = kDefaultSxlHexIdCustomer;
  std::wstring sxlTimeout = L"250";
  std::wstring sxlTtlFile = L"60";
  std::wstring sxlMaxSessions = L"10";
  std::wstring engineHash;
  std::wstring ideHash;

  // Defaults (with the DNS server), then the product key's values. Keeps
  // the logger.
  void Load();
  void LogSettings() const;
  // Reads EngineHash and IDEHash (empty when missing).
  void LoadHashes();
  // True when the live-protection identity differs (exact comparison).
  bool IdentityDiffers(const EngineSettings& other) const;
  // Sets the fixed options and the live-protection values; false when the
  // last value set failed (that failure is the configuration's).
  bool Apply(ISaviEngine& engine, HRESULT& lastFailure) const;
};

// The first IPv4 nameserver of etc/resolv.conf under the machine root;
// empty when there is none. Tells the logger, at the detail level, what it
// read; a plug-in never writes to its host's standard output.
std::wstring DiscoverDnsServer(Vexscan::IScannerLogger* logger);

}  // namespace PalderSoftware
