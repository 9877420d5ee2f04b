/*
 * Reads the engine's settings from the product key, logs them and pushes them into a SAVI engine.
 * Load resets every field to its built-in default, finds the DNS server, then overwrites only the
 * values the key holds within the length limit; LoadHashes reads the two hashes separately. Apply
 * sets the fixed boolean options, then the gateway and live-protection values only when they are
 * enabled, and judges success by the last value set.
 */
#include "scanner/EngineSettings.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/engine/SaviInterfaces.h"
#include "common/platform/MachineRoot.h"
#include "common/registry/ProductKey.h"
#include "common/text/StringConversion.h"
#include "scanner/ProductKeyReader.h"
#include "scanner/ScannerLog.h"
#include "scanner/ScannerTexts.h"

namespace PalderSoftware {

namespace {

constexpr const char* kResolverFile = "etc/resolv.conf";

struct FixedOption {
  const wchar_t* name;
  const char* failure;
};

// Apply sets each option to boolean "1" in this order; its text is the log format used when that
// set fails.
constexpr FixedOption kFixedOptions[] = {
    {L"FullSweep", "Failed to set SOPHOS_DO_FULL_SWEEP - hr(0x%08x)\n"},
    {L"DynamicDecompression", "Failed to set SOPHOS_DYNAMIC_DECOMPRESSION - hr(0x%08x)\n"},
    {L"FullMacroSweep", "Failed to set SOPHOS_FULL_MACRO_SWEEP - hr(0x%08x)\n"},
    {L"OLE2Handling", "Failed to set SOPHOS_OLE2_HANDLING - hr(0x%08x)\n"},
    {L"VBA3Handling", "Failed to set SOPHOS_VBA3_HANDLING - hr(0x%08x)\n"},
    {L"VBA5Handling", "Failed to set SOPHOS_VBA5_HANDLING - hr(0x%08x)\n"},
    {L"DecompressVBA5", "Failed to set SOPHOS_DECOMPRESS_VBA5 - hr(0x%08x)\n"},
    {L"PEHandling", "Failed to set SOPHOS_PE_HANDLING - hr(0x%08x)\n"},
    {L"ExcelFormulaHandling", "Failed to set SOPHOS_XF_HANDLING - hr(0x%08x)\n"},
    {L"PowerPointMacroHandling", "Failed to set SOPHOS_PM97_HANDLING - hr(0x%08x)\n"},
    {L"CmzDecompression", "Failed to set SOPHOS_CMZ_DECOMPRESSION - hr(0x%08x)\n"},
    {L"ZipDecompression", "Failed to set SOPHOS_ZIP_DECOMPRESSION - hr(0x%08x)\n"},
    {L"ArjDecompression", "Failed to set SOPHOS_ARJ_DECOMPRESSION - hr(0x%08x)\n"},
    {L"UueDecompression", "Failed to set SOPHOS_UUE_DECOMPRESSION - hr(0x%08x)\n"},
    {L"GZipDecompression", "Failed to set SOPHOS_GZIP_DECOMPRESSION - hr(0x%08x)\n"},
    {L"TarDecompression", "Failed to set SOPHOS_TAR_DECOMPRESSION - hr(0x%08x)\n"},
};

}  // namespace

void EngineSettings::Load() {
  // Assigning a default object would null the logger, so it is saved and restored around the
  // reset.
  Vexscan::IScannerLogger* keep = logger;
  *this = EngineSettings{};
  logger = keep;
  sxlDnsIp1 = DiscoverDnsServer(logger);

  CProductKeyReader key(logger);
  DWORD flag = 0;
  // A DWORD that is missing or not REG_DWORD leaves the default true; any nonzero value means on.
  if (key.ReadDword(ProductKey::kCxMailEnabled, flag)) mailContextEnabled = flag != 0;
  if (key.ReadDword(ProductKey::kLiveProtectionEnabled, flag)) liveProtectionEnabled = flag != 0;
  // A missing string, or one over kTextValueLimit characters, leaves the field at its default.
  key.ReadString(ProductKey::kSxlServerList, kTextValueLimit, sxlServerList);
  key.ReadString(ProductKey::kSxlTopLevelDomain, kTextValueLimit, sxlTopLevelDomain);
  key.ReadString(ProductKey::kSxlHexIdMachine, kTextValueLimit, sxlHexIdMachine);
  key.ReadString(ProductKey::kSxlHexIdCustomer, kTextValueLimit, sxlHexIdCustomer);
  key.ReadString(ProductKey::kSxlTimeout, kTextValueLimit, sxlTimeout);
  key.ReadString(ProductKey::kSxlTtlFile, kTextValueLimit, sxlTtlFile);
  key.ReadString(ProductKey::kSxlMaxSessions, kTextValueLimit, sxlMaxSessions);
}

void EngineSettings::LoadHashes() {
  CProductKeyReader key(logger);
  // Cleared first so a missing hash reads as empty rather than keeping an earlier value.
  engineHash.clear();
  ideHash.clear();
  key.ReadString(ProductKey::kEngineHash, kTextValueLimit, engineHash);
  key.ReadString(ProductKey::kIdeHash, kTextValueLimit, ideHash);
}

void EngineSettings::LogSettings() const {
  if (mailContextEnabled) ScanLog(logger, kScanLogProgress, ScannerTexts::kLogMailEnabled);
  // With live protection off, none of its parameters are logged.
  if (!liveProtectionEnabled) {
    ScanLog(logger, kScanLogProgress, ScannerTexts::kLogLiveProtectionDisabled);
    return;
  }
  ScanLog(logger, kScanLogProgress, ScannerTexts::kLogLiveProtectionEnabled);
  ScanLog(logger, kScanLogProgress, ScannerTexts::kLogSxlServerList, sxlServerList.c_str());
  ScanLog(logger, kScanLogProgress, ScannerTexts::kLogSxlTopLevelDomain, sxlTopLevelDomain.c_str());
  ScanLog(logger, kScanLogProgress, ScannerTexts::kLogSxlDnsIp1, sxlDnsIp1.c_str());
  ScanLog(logger, kScanLogProgress, ScannerTexts::kLogSxlHexIdMachine, sxlHexIdMachine.c_str());
  ScanLog(logger, kScanLogProgress, ScannerTexts::kLogSxlHexIdCustomer, sxlHexIdCustomer.c_str());
  ScanLog(logger, kScanLogProgress, ScannerTexts::kLogSxlTimeout, sxlTimeout.c_str());
  ScanLog(logger, kScanLogProgress, ScannerTexts::kLogSxlTtlFile, sxlTtlFile.c_str());
  ScanLog(logger, kScanLogProgress, ScannerTexts::kLogSxlMaxSessions, sxlMaxSessions.c_str());
}

bool EngineSettings::IdentityDiffers(const EngineSettings& other) const {
  // Machine identity, DNS server and the numeric limits are not compared.
  return sxlServerList != other.sxlServerList || sxlTopLevelDomain != other.sxlTopLevelDomain ||
         sxlHexIdCustomer != other.sxlHexIdCustomer;
}

bool EngineSettings::Apply(ISaviEngine& engine, HRESULT& lastFailure) const {
  // Holds only the most recent set's result, so an early failure followed by successes still
  // returns true; every failure is logged as it happens.
  HRESULT last = S_OK;
  auto set = [&](const wchar_t* name, DWORD type, const std::wstring& value, const char* failure) {
    last = engine.SetConfigValue(name, type, value.c_str());
    if (FAILED(last)) ScanLog(logger, kScanLogProgress, failure, static_cast<unsigned>(last));
  };
  // Order decides which result counts: with live protection on it is SXLLiveProtection, with only
  // mail context on it is ProductGateway, otherwise TarDecompression.
  for (const FixedOption& option : kFixedOptions) set(option.name, SAVI_TYPE_BOOLEAN, L"1", option.failure);
  if (mailContextEnabled) {
    set(L"ProductGateway", SAVI_TYPE_BOOLEAN, L"1", "Failed to set SOPHOS_PRODUCT_GATEWAY - hr(0x%08x)\n");
  }
  if (liveProtectionEnabled) {
    set(L"SXLServerList", SAVI_TYPE_TEXT, sxlServerList, "Failed to set L\"SXLServerList\" - hr(0x%08x)\n");
    set(L"SXLTopLevelDomain", SAVI_TYPE_TEXT, sxlTopLevelDomain,
        "Failed to set L\"SXLTopLevelDomain\" - hr(0x%08x)\n");
    set(L"SXLDNSIP1", SAVI_TYPE_TEXT, sxlDnsIp1, "Failed to set L\"SXLDNSIP1\" - hr(0x%08x)\n");
    set(L"SXLHexIDMachine", SAVI_TYPE_TEXT, sxlHexIdMachine, "Failed to set L\"SXLHexIDMachine\" - hr(0x%08x)\n");
    set(L"SXLHexIDCustomer", SAVI_TYPE_TEXT, sxlHexIdCustomer,
        "Failed to set L\"SXLHexIDCustomer\" - hr(0x%08x)\n");
    set(L"SXLTimeout", SAVI_TYPE_NUMBER, sxlTimeout, "Failed to set L\"SXLTimeout\" - hr(0x%08x)\n");
    set(L"SXLTTLFile", SAVI_TYPE_NUMBER, sxlTtlFile, "Failed to set L\"SXLTTLFile\" - hr(0x%08x)\n");
    set(L"SXLMaxSessions", SAVI_TYPE_NUMBER, sxlMaxSessions, "Failed to set L\"SXLMaxSessions\" - hr(0x%08x)\n");
    set(L"SXLLiveProtection", SAVI_TYPE_BOOLEAN, L"1", "Failed to set L\"SXLLiveProtection\" - hr(0x%08x)\n");
    // Logged even when some of the values above failed.
    ScanLog(logger, kScanLogProgress, ScannerTexts::kLogLiveProtectionComplete);
  }
  lastFailure = last;
  return SUCCEEDED(last);
}

std::wstring DiscoverDnsServer(Vexscan::IScannerLogger* logger) {
  std::string path = MachineRoot::Resolve(kResolverFile);
  ScanLog(logger, kScanLogDetail, ScannerTexts::kLogDnsReading, kResolverFile);
  std::ifstream in(path);
  if (!in) {
    // errno is saved before logging, which may change it.
    int error = errno;
    ScanLog(logger, kScanLogDetail, ScannerTexts::kLogDnsFailed, kResolverFile, error);
    ScanLog(logger, kScanLogDetail, ScannerTexts::kLogDnsError, std::strerror(error));
    return L"";
  }
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword, address;
    if (!(words >> keyword >> address) || keyword != "nameserver") continue;
    in_addr parsed{};
    // IPv6 addresses such as "::1" fail the IPv4 parse and the search moves to the next line.
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) continue;
    char text[100];
    // The returned text is inet_ntop's rendering of the parsed address, not the line's own text.
    if (!inet_ntop(AF_INET, &parsed, text, sizeof text)) continue;
    ScanLog(logger, kScanLogDetail, ScannerTexts::kLogDnsServer, text);
    return Utf8ToWide(text);
  }
  // With no IPv4 nameserver line the result is empty, and Apply still sets that empty text as
  // SXLDNSIP1 when live protection is on.
  return L"";
}

}  // namespace PalderSoftware
