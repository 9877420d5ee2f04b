#pragma once
// What the mail gateway does with one message, from the scan's verdict and
// the operator's options: the milter action, the SMTP reply where it
// refuses, and the headers a message it accepts carries. Nothing here knows
// of libmilter, so every choice is testable alone.
#include <string>
#include <utility>
#include <vector>

#include "gateway/common/ScannerPool.h"
#include "gateway/common/Verdict.h"
#include "gateway/milter/MilterOptions.h"

namespace VexgardMilter {

enum class MailAction { Accept, Reject, TempFail, Quarantine, Discard };

struct MailDecision {
  MailAction action = MailAction::TempFail;
  // The reply for Reject and TempFail: "550" "5.7.1" and its text.
  std::string replyCode, replyStatus, replyText;
  std::string quarantineReason;  // Quarantine only
  // Added to a message that is accepted or put on hold (the sender's own
  // headers of these names are removed first).
  std::vector<std::pair<std::string, std::string>> headers;
};

MailDecision DecideMail(const VexgardGateway::Verdict& verdict, const MilterOptions& options,
                        const VexgardGateway::EngineVersions& versions);

// A text made safe for an SMTP reply or a header: printable ASCII only (no
// line ends, no '%', which libmilter would read as a format), at most 200
// characters.
std::string ReplySafe(const std::string& text);

// Lower-case names for the log: "accept", "reject", "tempfail", ...
const char* MailActionName(MailAction action);

}  // namespace VexgardMilter
