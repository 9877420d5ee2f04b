/*
 * Keeps engine options in a name-keyed table of typed values, always stored as text: booleans as
 * "0" or "1" and numbers as decimal digits. The constructor seeds the table from kOptions plus
 * VirusDataDir. Set checks the option's name, type and value before storing, and Get hands back
 * the text only for a matching type. Sweep turns the current values into ScanSettings, converting
 * megabytes to bytes and seconds to milliseconds. It also lists the container types of disabled
 * archive options.
 */
#include "engine/EngineOptions.h"

#include <sys/stat.h>

#include <cwctype>

#include "common/text/StringConversion.h"

namespace SaviEngine {

namespace {

// The constructor copies each entry into m_values as the option's type and starting text.
struct OptionSpec {
  const wchar_t* name;
  DWORD type;
  const wchar_t* initial;
};

// Archive options and the libclamav container types whose content they open.
struct ContainerSpec {
  const wchar_t* option;
  // An entry holds up to four type names; aggregate initialisation leaves the unused slots null,
  // and Sweep skips them.
  const char* types[4];
};

// These are every option a client may read or set, apart from VirusDataDir, which the constructor
// adds; any other name answers SAVI_E_UNKNOWN_OPTION.
constexpr OptionSpec kOptions[] = {
    {L"FullSweep", SAVI_TYPE_BOOLEAN, L"0"},
    {L"DynamicDecompression", SAVI_TYPE_BOOLEAN, L"1"},
    {L"FullMacroSweep", SAVI_TYPE_BOOLEAN, L"1"},
    {L"OLE2Handling", SAVI_TYPE_BOOLEAN, L"1"},
    {L"VBA3Handling", SAVI_TYPE_BOOLEAN, L"1"},
    {L"VBA5Handling", SAVI_TYPE_BOOLEAN, L"1"},
    {L"DecompressVBA5", SAVI_TYPE_BOOLEAN, L"1"},
    {L"PEHandling", SAVI_TYPE_BOOLEAN, L"1"},
    {L"ExcelFormulaHandling", SAVI_TYPE_BOOLEAN, L"1"},
    {L"PowerPointMacroHandling", SAVI_TYPE_BOOLEAN, L"1"},
    {L"PdfHandling", SAVI_TYPE_BOOLEAN, L"1"},
    {L"HtmlHandling", SAVI_TYPE_BOOLEAN, L"1"},
    {L"CmzDecompression", SAVI_TYPE_BOOLEAN, L"1"},
    {L"ZipDecompression", SAVI_TYPE_BOOLEAN, L"1"},
    {L"ArjDecompression", SAVI_TYPE_BOOLEAN, L"1"},
    {L"UueDecompression", SAVI_TYPE_BOOLEAN, L"1"},
    {L"GZipDecompression", SAVI_TYPE_BOOLEAN, L"1"},
    {L"TarDecompression", SAVI_TYPE_BOOLEAN, L"1"},
    {L"RarDecompression", SAVI_TYPE_BOOLEAN, L"1"},
    {L"SevenZipDecompression", SAVI_TYPE_BOOLEAN, L"1"},
    {L"CabDecompression", SAVI_TYPE_BOOLEAN, L"1"},
    {L"BZip2Decompression", SAVI_TYPE_BOOLEAN, L"1"},
    {L"CpioDecompression", SAVI_TYPE_BOOLEAN, L"1"},
    {L"ProductGateway", SAVI_TYPE_BOOLEAN, L"0"},
    {L"CloudSandbox", SAVI_TYPE_BOOLEAN, L"0"},
    {L"SXLLiveProtection", SAVI_TYPE_BOOLEAN, L"0"},
    {L"SXLServerList", SAVI_TYPE_TEXT, L""},
    {L"SXLTopLevelDomain", SAVI_TYPE_TEXT, L""},
    {L"SXLDNSIP1", SAVI_TYPE_TEXT, L""},
    {L"SXLHexIDMachine", SAVI_TYPE_TEXT, L""},
    {L"SXLHexIDCustomer", SAVI_TYPE_TEXT, L""},
    {L"SXLTimeout", SAVI_TYPE_NUMBER, L"250"},
    {L"SXLTTLFile", SAVI_TYPE_NUMBER, L"60"},
    {L"SXLMaxSessions", SAVI_TYPE_NUMBER, L"10"},
    // The scan limits; content past one answers SAVI_E_SCAN_LIMITS.
    {L"MaxFileSizeMB", SAVI_TYPE_NUMBER, L"100"},
    {L"MaxScanSizeMB", SAVI_TYPE_NUMBER, L"400"},
    {L"MaxRecursion", SAVI_TYPE_NUMBER, L"17"},
    {L"MaxFiles", SAVI_TYPE_NUMBER, L"10000"},
    {L"MaxScanTimeSeconds", SAVI_TYPE_NUMBER, L"120"},
};

// A limit of 0 would be none at all: the limits are at least 1.
bool IsLimit(const std::wstring& name) {
  return name == L"MaxFileSizeMB" || name == L"MaxScanSizeMB" || name == L"MaxRecursion" || name == L"MaxFiles" ||
         name == L"MaxScanTimeSeconds";
}

// A listed option set to 0 closes its types in Sweep. Archive options absent from this list, such
// as CmzDecompression and UueDecompression, close nothing.
constexpr ContainerSpec kContainers[] = {
    {L"ZipDecompression", {"CL_TYPE_ZIP", "CL_TYPE_ZIPSFX"}},
    {L"ArjDecompression", {"CL_TYPE_ARJ", "CL_TYPE_ARJSFX"}},
    {L"GZipDecompression", {"CL_TYPE_GZ"}},
    {L"TarDecompression", {"CL_TYPE_POSIX_TAR", "CL_TYPE_OLD_TAR"}},
    {L"RarDecompression", {"CL_TYPE_RAR", "CL_TYPE_RARSFX"}},
    {L"SevenZipDecompression", {"CL_TYPE_7Z", "CL_TYPE_7ZSFX"}},
    {L"CabDecompression", {"CL_TYPE_MSCAB", "CL_TYPE_CABSFX"}},
    {L"BZip2Decompression", {"CL_TYPE_BZ"}},
    {L"CpioDecompression", {"CL_TYPE_CPIO_OLD", "CL_TYPE_CPIO_ODC", "CL_TYPE_CPIO_NEWC", "CL_TYPE_CPIO_CRC"}},
};

bool ParseNumber(const std::wstring& text, unsigned long long& value) {
  // Ten digits at most keep the accumulation far inside unsigned long long. The final check then
  // caps the value at 32 bits: 4294967295 passes, while 4294967296 fails.
  if (text.empty() || text.size() > 10) return false;
  value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + static_cast<unsigned>(c - L'0');
  }
  return value <= 0xFFFFFFFFull;
}

}  // namespace

CEngineOptions::CEngineOptions(const std::wstring& dataFolder) {
  for (const OptionSpec& spec : kOptions) m_values[spec.name] = Value{spec.type, spec.initial};
  // This value is stored without the checks that a later Set applies to it.
  m_values[L"VirusDataDir"] = Value{SAVI_TYPE_TEXT, dataFolder};
}

HRESULT CEngineOptions::Set(const std::wstring& name, DWORD type, const std::wstring& value) {
  auto it = m_values.find(name);
  if (it == m_values.end()) return SAVI_E_UNKNOWN_OPTION;
  // The caller must name the option's own type, so setting a boolean option with SAVI_TYPE_NUMBER
  // is refused even when the value is "1".
  if (it->second.type != type) return SAVI_E_BAD_OPTION_VALUE;
  unsigned long long number = 0;
  if (type == SAVI_TYPE_NUMBER && !ParseNumber(value, number)) return SAVI_E_BAD_OPTION_VALUE;
  // number stays 0 unless the option is a number, but every limit is a number. So this rejects
  // only a parsed zero, and "00" is refused as well.
  if (IsLimit(name) && number == 0) return SAVI_E_BAD_OPTION_VALUE;
  if (type == SAVI_TYPE_BOOLEAN && value != L"0" && value != L"1") return SAVI_E_BAD_OPTION_VALUE;
  if (type == SAVI_TYPE_TEXT && value.find(L'\0') != std::wstring::npos) return SAVI_E_BAD_OPTION_VALUE;
  if (name == L"VirusDataDir") {
    struct stat info;
    std::string folder = PalderSoftware::WideToUtf8(value);
    // The empty test comes first, so front() is never reached for an empty value. The folder must
    // be absolute and must exist as a directory at the time of the call; stat follows symbolic
    // links.
    if (value.empty() || folder.front() != '/' || ::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
      return SAVI_E_BAD_OPTION_VALUE;
  }
  // The text is stored as written, so "0100" is kept as "0100", and std::stoll in Sweep reads it
  // back as 100.
  it->second.text = value;
  return S_OK;
}

HRESULT CEngineOptions::Get(const std::wstring& name, DWORD type, std::wstring& value) const {
  auto it = m_values.find(name);
  if (it == m_values.end()) return SAVI_E_UNKNOWN_OPTION;
  if (it->second.type != type) return SAVI_E_BAD_OPTION_VALUE;
  value = it->second.text;
  return S_OK;
}

bool CEngineOptions::Flag(const std::wstring& name) const {
  auto it = m_values.find(name);
  // An unknown name, and any text other than "1", both read as false.
  return it != m_values.end() && it->second.text == L"1";
}

const std::wstring& CEngineOptions::Text(const std::wstring& name) const {
  // The static empty string keeps the reference returned for an unknown name valid after the call.
  static const std::wstring kEmpty;
  auto it = m_values.find(name);
  return it == m_values.end() ? kEmpty : it->second.text;
}

ScanSettings CEngineOptions::Sweep(bool mailContext) const {
  ScanSettings settings;
  settings.allMatches = Flag(L"FullSweep");
  settings.mail = mailContext || Flag(L"ProductGateway");
  settings.ole2 = Flag(L"OLE2Handling");
  settings.executables = Flag(L"PEHandling");
  settings.pdf = Flag(L"PdfHandling");
  settings.html = Flag(L"HtmlHandling");
  // The limits hold only decimal digits, whether from kOptions or accepted by Set, so stoll reads
  // each of them whole.
  auto number = [&](const wchar_t* name) { return std::stoll(Text(name)); };
  // Megabytes become bytes: 100 << 20 gives 104857600, and even 4294967295 << 20 fits in long
  // long.
  settings.maxFileSize = number(L"MaxFileSizeMB") << 20;
  settings.maxScanSize = number(L"MaxScanSizeMB") << 20;
  settings.maxRecursion = number(L"MaxRecursion");
  settings.maxFiles = number(L"MaxFiles");
  // Seconds become milliseconds, so the default of 120 gives 120000.
  settings.maxScanTimeMs = number(L"MaxScanTimeSeconds") * 1000;
  for (const ContainerSpec& container : kContainers) {
    // An enabled option leaves its types open. A disabled one adds all of them; for example,
    // ZipDecompression set to 0 adds CL_TYPE_ZIP and CL_TYPE_ZIPSFX.
    if (Flag(container.option)) continue;
    for (const char* type : container.types)
      if (type) settings.closedContainers.emplace_back(type);
  }
  return settings;
}

}  // namespace SaviEngine
