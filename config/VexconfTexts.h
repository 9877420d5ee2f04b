/*
 * Holds the tool's visible texts as narrow UTF-8 constants and its date, time and log formats as
 * wide constants. Three Q overloads turn either kind into a QString. Placeholders such as %1 and
 * %2 are filled in order with QString::arg. Being inline constexpr, each constant has a single
 * definition however many files include the header.
 */
#pragma once
// Every text the configuration tool shows, in one place: captions, labels,
// list entries, messages and the formats of dates and times. "&" marks a
// label's mnemonic.
#include <QString>

#include <string>

namespace PalderSoftware::VexconfTexts {

// The window and the application.
inline constexpr const char* kSheetCaption = "Vexgard";
// Appended to a caption with its own leading space; kBitness holds the same words without the
// space.
inline constexpr const char* kTitleSuffix = " 64 bit";
inline constexpr const char* kAppTitle = "Vexgard Console";
inline constexpr const char* kStatusCaption = "Status";
inline constexpr const char* kSettingsCaption = "Settings";
inline constexpr const char* kAboutCaption = "About";
inline constexpr const char* kAboutEntry = "About...";
// The two newlines leave an empty line between the failure and the advice.
inline constexpr const char* kConnectFailed =
    "Failed to connect to Palder Sophos Updater service.\n\nPlease ensure the service is running.";
// main() converts this name to a wide string with Q and binds the control to it before any call is
// made.
inline constexpr const char* kEndpoint = "VexgardUpdater_RPC64";

// Help.
inline constexpr const char* kHelpFolder = "VexgardConfig";
inline constexpr const char* kHelpCaption = "Vexgard Help";
inline constexpr const char* kStatusTopic = "Status.htm";
inline constexpr const char* kSettingsTopic = "Settings.htm";
inline constexpr const char* kAboutTopic = "About_tab.htm";
// This is rich text with %1 as the missing topic file and %2 as the folder that was searched; both
// are inserted into HTML.
inline constexpr const char* kHelpMissing = "<p>The help topic <b>%1</b> is not installed in %2.</p>";

// Status page.
inline constexpr const char* kVersionGroup = "Version Information";
inline constexpr const char* kEngineVersionLabel = "&Engine version:";
inline constexpr const char* kSignatureVersionLabel = "Signature version:";
inline constexpr const char* kThreatsLabel = "&Threats detected:";
inline constexpr const char* kReleaseDateLabel = "Release date:";
inline constexpr const char* kUpdateStatusGroup = "Update Status";
inline constexpr const char* kLastUpdateLabel = "&Last update attempt:";
inline constexpr const char* kNextUpdateLabel = "&Next update attempt:";
inline constexpr const char* kCurrentStatusLabel = "&Current status:";
// These are the same words as kStartUpdate, but with a mnemonic on S; kStartUpdate and kStopUpdate
// have none.
inline constexpr const char* kStartUpdateInitial = "&Start Update";
inline constexpr const char* kStartUpdate = "Start Update";
inline constexpr const char* kStopUpdate = "Stop Update";
inline constexpr const char* kUpdateLogGroup = "Update L&og";

// Settings page.
inline constexpr const char* kFrequencyGroup = "Update &Frequency";
inline constexpr const char* kCheckLabel = "&Check for updates:";
// These four entries run from the longest interval to the shortest.
inline constexpr const char* kHourly = "Hourly";
inline constexpr const char* kEvery30 = "Every 30 minutes";
inline constexpr const char* kEvery15 = "Every 15 minutes";
inline constexpr const char* kEvery10 = "Every 10 minutes";
inline constexpr const char* kInternetGroup = "&Internet Access";
inline constexpr const char* kUseProxy = "Use a &proxy server for access to the internet";
inline constexpr const char* kProxyServerLabel = "Proxy &server:";
inline constexpr const char* kProxyPortLabel = "Proxy p&ort:";
inline constexpr const char* kProxyAuth = "The proxy server requires user &authentication";
inline constexpr const char* kUserLabel = "&User name:";
inline constexpr const char* kPasswordLabel = "Pass&word:";
inline constexpr const char* kLiveProtectionGroup = "LiveProtection";
inline constexpr const char* kLiveProtectionEnabled = "Enabled";
inline constexpr const char* kDnsOverrideLabel = "DNS override:";
inline constexpr const wchar_t* kKeepPassword = L"<zpmossyr>";
// The bounds are those of the std::uint16_t proxyPort that SetUpdaterSettings takes, leaving out
// 0.
inline constexpr const char* kPortRange = "The proxy port number must be between 1 and 65535.";
inline constexpr const char* kDnsInvalid = "DNS Override value must be a valid IPv4 address.";
inline constexpr const char* kRestartNotice =
    "You must restart the Engine service of Quarrix products for changes to LiveProtection to have effect.";
inline constexpr const char* kRestartCaption = "Service restart required";
// A Settings page whose load failed shows why, keeps its fields off and sends nothing.
inline constexpr const char* kSettingsLoadFailed = "The settings could not be read from the service: %1";
inline constexpr const char* kRetry = "&Retry";

// About page and dialog.
inline constexpr const char* kAboutGroup = "About %1";
// The placeholders are filled in order, so "Vexgard" followed by kBitness reads "Vexgard Console
// 64 bit".
inline constexpr const char* kTitleFormat = "%1 Console %2";
inline constexpr const char* kBitness = "64 bit";
inline constexpr const char* kVersionFormat = "Version %1";
inline constexpr const char* kNotice = "Copyright \u00a9 Quarrix. All rights reserved.";
inline constexpr const char* kIdeListGroup = "IDE List";
inline constexpr const char* kNameColumn = "Name";
inline constexpr const char* kTypeColumn = "Type";
inline constexpr const char* kStateColumn = "State";
inline constexpr const char* kDateColumn = "Date";
inline constexpr const char* kAboutDialogCaption = "About Vexgard";

// Dates and times, in the user's locale.
inline constexpr const wchar_t* kLongDate = L"%A, %d %B %Y";
inline constexpr const wchar_t* kUpdateTime = L"%A, %d %B %Y, %I:%M %p";
// %X is the locale's own representation of the time of day, with no date.
inline constexpr const wchar_t* kLogTime = L"%X";
inline constexpr const wchar_t* kLogSeparator = L"    ";
// This is a carriage return followed by a line feed, not a bare newline.
inline constexpr const wchar_t* kLineEnd = L"\r\n";

// The text is decoded as UTF-8 rather than Latin-1, so any non-ASCII character in the constants
// above survives the conversion.
inline QString Q(const char* text) { return QString::fromUtf8(text); }
inline QString Q(const std::string& text) { return QString::fromStdString(text); }
// fromStdWString handles wchar_t whether it is 16 or 32 bits wide, so the wide formats convert on
// either platform.
inline QString Q(const std::wstring& text) { return QString::fromStdWString(text); }

}  // namespace PalderSoftware::VexconfTexts
