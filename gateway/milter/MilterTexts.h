#pragma once
// Every text the mail gateway gives to senders, to Postfix and to its log,
// in one table. Replies must stay on one line of printable ASCII.
namespace VexgardMilter::Texts {

// SMTP replies: code, enhanced code and text (%s: the threat or the reason).
inline constexpr const char* kRejectCode = "550";
inline constexpr const char* kRejectStatus = "5.7.1";
inline constexpr const char* kTempFailCode = "451";
inline constexpr const char* kTempFailStatus = "4.7.1";
inline constexpr const char* kInfectedReply = "Message refused: it carries the virus %s";
inline constexpr const char* kNotScannableReply = "Message refused: it could not be scanned (%s)";
inline constexpr const char* kFailureReply = "Message not accepted now: the virus scanner is unavailable, try again later";
inline constexpr const char* kFailureRejectReply = "Message refused: the virus scanner is unavailable";
inline constexpr const char* kQuarantineReason = "Vexgard: virus %s";

// Headers on every message that is accepted.
inline constexpr const char* kScannedHeader = "X-Virus-Scanned";
inline constexpr const char* kStatusHeader = "X-Virus-Status";
inline constexpr const char* kScannedValue = "Vexgard (engine %s, virus data %s)";
inline constexpr const char* kStatusClean = "Clean";
inline constexpr const char* kStatusInfected = "Infected (%s)";
inline constexpr const char* kStatusNotScanned = "Not scanned (%s)";
inline constexpr const char* kStatusFailure = "Not scanned (scanner failure: %s)";
inline constexpr const char* kUnknownVersion = "unknown";

// Reasons of the gateway's own.
inline constexpr const char* kOverSize = "the message exceeds the size limit of %llu bytes";
inline constexpr const char* kSpoolFailed = "the message could not be written to a temporary file: %s";

// The log: one line per message, and the daemon's own events.
inline constexpr const char* kLogMessage = "%s: %s, %s%s%s";
inline constexpr const char* kLogStarting = "starting on %s with the plug-in %s";
inline constexpr const char* kLogPluginFailed = "cannot load the plug-in %s: %s";
inline constexpr const char* kLogMilterFailed = "cannot listen on %s: %s";
inline constexpr const char* kLogNoScanner = "no scanner object can be made: %s";
inline constexpr const char* kLogStopped = "stopped";

}  // namespace VexgardMilter::Texts
