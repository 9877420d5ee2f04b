/*
 * Only string constants, grouped by the operation that uses them. As printf-style formats, each
 * needs arguments that match its placeholders in count and type: a narrow char string for %s and a
 * wide one for %ls, or the output is undefined.
 */
#pragma once
// Every text the scanner plug-in hands to a gateway or writes to its logger,
// in one place: what ScannerInfo names, the messages that come back with a
// result code, and the log lines. Formats are printf-style; wide texts are
// passed as %ls. docs/SCANNER.md lists the messages with their results.
// The failure line of each single engine option stands beside the option in
// the options table of EngineSettings.cpp.

namespace PalderSoftware::ScannerTexts {

// ScannerInfo.
inline constexpr const char* kProductName = "Vexgard";
inline constexpr const char* kVendorName = "Sophos Plc";
inline constexpr const char* kVendorWebAddress = "https://www.vexgard.example/engine";

// Initialise.
inline constexpr const char* kAlreadyInitialised = "Scanner has already been initialized";
inline constexpr const char* kNotInstalled = "Vexgard not installed properly - cannot determine install path.";
inline constexpr const char* kEnginePathMissing =
    "Vexgard is not installed correctly. Engine path could not be determined.";
inline constexpr const char* kRegistryDenied =
    "Access to the Vexgard registry is denied: the process's user must be a member of group vexscan.";
// kCannotCreateMoniker repeats this sentence and adds the cause after two spaces, so both read
// alike in the host's message.
inline constexpr const char* kInitialisationFailed = "Initialization of SAVI failed.";
inline constexpr const char* kCannotCreateMoniker = "Initialization of SAVI failed.  Cannot create moniker.";
// No engine could be bound; the reason follows after ": ".
inline constexpr const char* kNoEngineAtInitialise = "pSavi is null";
// Ends with its own ': ' separator, so a reason can be appended directly to this text.
inline constexpr const char* kNoEngineAtScan = "SaviPtr is null: ";

// Why no engine could be bound.
inline constexpr const char* kLibraryNotLoaded = "The engine library %s cannot be loaded: %s";
// The library name as %s, then a 32-bit code as eight zero-padded hex digits: a code of 255 prints
// as 0x000000ff.
inline constexpr const char* kNoEngineObject = "The engine library %s creates no engine: 0x%08x";
inline constexpr const char* kLockFolderMissing = "The folder %s does not exist.";
inline constexpr const char* kLockFolderDenied =
    "Lock files cannot be created in %s: the process's user must be a member of group vexscan.";
// Three arguments, two narrow strings and an int: given A, B and 9 it reads 'Every moniker from A
// to B-9 is taken.'
inline constexpr const char* kMonikersTaken = "Every moniker from %s to %s-%d is taken.";
inline constexpr const char* kMonikerRefused = "The engine refused the moniker %s: 0x%08x";
// Takes only the code; like kMonikerRefused, 0x%08x needs an unsigned 32-bit value.
inline constexpr const char* kVersionQueryFailed = "The engine did not report its version: 0x%08x";

// Every operation of a busy object.
inline constexpr const char* kBusy = "Scanner is in use by another thread.";
// Any operation that met an exception (the exception's text follows).
inline constexpr const char* kException = "Scanner failure: %s";
// Used as the text when the exception is of none of the recognised types; through kException it
// shows as 'Scanner failure: unknown exception'.
inline constexpr const char* kUnknownException = "unknown exception";

// What the engine reports about a file (ScanFile's message).
inline constexpr const char* kCannotOpen = "File could not be opened";
// The file texts from here to kScanLimits take no arguments, so they can be handed over without
// formatting.
inline constexpr const char* kEncrypted = "File is encrypted";
inline constexpr const char* kCorrupt = "File is corrupt";
inline constexpr const char* kMultipartZip = "Multipart or corrupt zip file";
inline constexpr const char* kScanLimits = "File exceeds the scan limits";
// The only file text with an argument: a code of 42 prints as 'Unknown error: 0x0000002a'.
inline constexpr const char* kUnknownError = "Unknown error: 0x%08x";

// ScanAndCleanFile.
inline constexpr const char* kCopyFailed = "Failed to make a temporary copy of the file.";
// A full sentence with no arguments; kLogUnsafeFolder is the log line that names the file.
inline constexpr const char* kUnsafeFolder = "The file was not cleaned: other users may replace files in its folder.";
inline constexpr const char* kNoVirusFound = "No virus found.";
inline constexpr const char* kNotReplaced = "File was cleaned but couldn't be replaced.";
// The same eight-digit code format as kUnexpectedFailure, placed after a dash.
inline constexpr const char* kNotCleaned = "File could not be cleaned - 0x%08x.";
inline constexpr const char* kUnexpectedFailure = "Unexpected scanner failure: 0x%08x";

// Log lines of binding, configuring and reloading an engine.
inline constexpr const char* kLogProductKeyMissing = "Vexgard not installed.";
inline constexpr const char* kLogPreparingInitialise = "Preparing to initialise scanner";
// The install path is wide, so it is passed as %ls; a narrow string here would be misread.
inline constexpr const char* kLogInstallPath = "Installpath: %ls";
inline constexpr const char* kLogGetSavi = "GetSavi...";
inline constexpr const char* kLogIdentityChanged = "Registry configuration changed, restarting engine";
inline constexpr const char* kLogHashChanged = "SAVI engine hash or ide hash updated, restarting engine";
inline constexpr const char* kLogLibraryUnload = "Library needs to be unloaded.";
inline constexpr const char* kLogInitialisingSavi = "Initialising SAVI.";
inline constexpr const char* kLogMonikerAttempt = "Attempt InitialiseWithMoniker: %ls";
inline constexpr const char* kLogMonikerReset = "InitialiseWithMoniker failed: Resetting moniker.";
// Carries its own trailing newline, as kLogMailNoInterface does; no other log line here ends with
// one.
inline constexpr const char* kLogMonikerFails = "InitialiseWithMoniker still fails with hr(0x%08x)\n";
inline constexpr const char* kLogCurrentEnginePath = "Current engine path: %ls";
inline constexpr const char* kLogNewEnginePath = "New engine path: %ls";
inline constexpr const char* kLogSettingOptions = "Setting SAVI configuration options";
inline constexpr const char* kLogSettingHashes = "Setting SAVI engine hash and ide hash";
// Both hashes are wide strings, in the order engine then data.
inline constexpr const char* kLogHashes = "SAVI engine hash: %ls, ide hash: %ls";
inline constexpr const char* kLogRegisteringCallback = "Registering SAVI callback interface.";
inline constexpr const char* kLogMailDisabled = "CXMail is disabled";
inline constexpr const char* kLogMailEnabled = "CXMail is enabled";
inline constexpr const char* kLogMailNoInterface = "CXMail ERROR: Unable to get interface for scan context\n";
inline constexpr const char* kLogMailNoProperty = "CXMail ERROR: Unable to set string property for ProdVer context";
// Five arguments in order: narrow, narrow, int, narrow, int; the last is a duration in
// milliseconds.
inline constexpr const char* kLogEngineVersion = "SAVI engine version: %s, ide: %s, #detectable: %d, vdata: %s, %dms";
inline constexpr const char* kLogUnloading = "Unloading SAVI library...";
// Wide reason, matching the std::wstring in which GetSavi returns why no engine was bound.
inline constexpr const char* kLogNoEngine = "No engine could be bound: %ls";

// Log lines of the engine's settings.
inline constexpr const char* kLogLiveProtectionDisabled = "LiveProtection is disabled";
inline constexpr const char* kLogLiveProtectionEnabled = "LiveProtection is enabled, params:";
// The padding after each parameter name lines the equals signs up in one column across these eight
// lines; every value is wide.
inline constexpr const char* kLogSxlServerList = "\tSXLServerList     = %ls";
inline constexpr const char* kLogSxlTopLevelDomain = "\tSXLTopLevelDomain = %ls";
inline constexpr const char* kLogSxlDnsIp1 = "\tSXLDNSIP1         = %ls";
inline constexpr const char* kLogSxlHexIdMachine = "\tSXLHexIDMachine   = %ls";
inline constexpr const char* kLogSxlHexIdCustomer = "\tSXLHexIDCustomer  = %ls";
inline constexpr const char* kLogSxlTimeout = "\tSXLTimeout        = %ls";
inline constexpr const char* kLogSxlTtlFile = "\tSXLTTLFile        = %ls";
inline constexpr const char* kLogSxlMaxSessions = "\tSXLMaxSessions    = %ls";
inline constexpr const char* kLogLiveProtectionComplete = "LiveProtection initialization is complete.";
// Narrow name of what is read; kLogDnsFailed reuses it with an int error number.
inline constexpr const char* kLogDnsReading = "Reading %s with family = AF_INET";
inline constexpr const char* kLogDnsServer = "\tDNS Server: %s";
inline constexpr const char* kLogDnsFailed = "Reading %s failed with error: %d";
inline constexpr const char* kLogDnsError = "\tError: %s";

// Log lines of the engine's data files.
inline constexpr const char* kLogIdeDetails = "SAVI IDE Details #%d";
// The name and date lines take a wide value; the type lines that follow take none.
inline constexpr const char* kLogIdeName = "IDE Name: %ls";
inline constexpr const char* kLogIdeDate = "IDE Date: %ls";
inline constexpr const char* kLogIdeTypeIde = "IDE Type: SOPHOS_TYPE_IDE";
inline constexpr const char* kLogIdeTypeUpd = "IDE Type: SOPHOS_TYPE_UPD";
inline constexpr const char* kLogIdeTypeVdl = "IDE Type: SOPHOS_TYPE_VDL";
inline constexpr const char* kLogIdeTypeMain = "IDE Type: SOPHOS_TYPE_MAIN_VIRUS_DATA";
inline constexpr const char* kLogIdeTypeUnknown = "IDE Type: SOPHOS_TYPE_UNKNOWN";
inline constexpr const char* kLogIdeTypeOther = "IDE Type: unknown";

// Log lines of scanning and cleaning.
inline constexpr const char* kLogPreparingScan = "Preparing to scan file '%s'";
inline constexpr const char* kLogScanning = "Scanning file '%s'";
// An int result, then a 32-bit code in eight hex digits: 1 and 32 print as 'Scan result 1
// 0x00000020'.
inline constexpr const char* kLogScanResult = "Scan result %d 0x%08x";
inline constexpr const char* kLogReinitialise =
    "Sophos signaled the scanner instance to re-initialise. Re-initialising SAVI.";
// The virus name is wide, while file names in the scan lines are narrow, as the host passes them.
inline constexpr const char* kLogFoundVirus = "Found virus '%ls'";
inline constexpr const char* kLogPreparingClean = "Preparing to scan/clean file";
inline constexpr const char* kLogCopyFailed = "Failed to make a temporary copy of '%s'";
// Names the file, unlike kUnsafeFolder, which reaches the host without it.
inline constexpr const char* kLogUnsafeFolder = "Not cleaning '%s': other users may replace files in its folder";
inline constexpr const char* kLogDisinfecting = "Disinfecting file '%s'";

// The extended scanner.
inline constexpr const char* kLogSandboxRegistering = "Registering sandbox notification.";
inline constexpr const char* kLogSandboxFailed = "Failed to register sandbox notification.";

}  // namespace PalderSoftware::ScannerTexts
