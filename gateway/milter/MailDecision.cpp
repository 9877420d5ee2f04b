/*
 * Turns a scan verdict and the operator's options into a MailDecision. The verdict's outcome picks
 * a status text for the header and, through the matching option, an action; Refuse fills the SMTP
 * reply for Reject and TempFail. Threat and reason texts pass through ReplySafe before they reach
 * any reply, header or quarantine reason, so each is one printable line with no '%'. Only Accept
 * and Quarantine decisions get the two scan headers, and MailActionName gives the log's word for
 * an action.
 */
#include "gateway/milter/MailDecision.h"

#include <cstdio>

#include "gateway/milter/MilterTexts.h"

namespace VexgardMilter {
namespace {

using VexgardGateway::Outcome;

// Fills one %s into a 512-byte buffer and cuts longer results to 511 characters. A 200-character
// ReplySafe value inside the short formats of MilterTexts.h stays well under that.
std::string Format(const char* format, const std::string& value) {
  char text[512];
  std::snprintf(text, sizeof text, format, value.c_str());
  return text;
}

std::string Format2(const char* format, const std::string& a, const std::string& b) {
  char text[512];
  std::snprintf(text, sizeof text, format, a.c_str(), b.c_str());
  return text;
}

// Both kinds of refusal share this path: a temporary one gives 451 4.7.1 with the text, and a
// permanent one gives 550 5.7.1.
void Refuse(MailDecision& decision, bool temporary, const std::string& text) {
  decision.action = temporary ? MailAction::TempFail : MailAction::Reject;
  decision.replyCode = temporary ? Texts::kTempFailCode : Texts::kRejectCode;
  decision.replyStatus = temporary ? Texts::kTempFailStatus : Texts::kRejectStatus;
  decision.replyText = text;
}

}  // namespace

std::string ReplySafe(const std::string& text) {
  std::string safe;
  for (unsigned char c : text) {
    // Stops at 200 output characters. Each input byte gives exactly one output byte, so "a%b\r\n"
    // becomes "a_b__".
    if (safe.size() >= 200) break;
    safe += c >= 0x20 && c < 0x7F && c != '%' ? static_cast<char>(c) : '_';
  }
  return safe;
}

MailDecision DecideMail(const VexgardGateway::Verdict& verdict, const MilterOptions& options,
                        const VexgardGateway::EngineVersions& versions) {
  MailDecision decision;
  std::string threat = ReplySafe(verdict.threat);
  std::string reason = ReplySafe(verdict.reason);
  std::string status;
  switch (verdict.outcome) {
    case Outcome::Clean:
      decision.action = MailAction::Accept;
      status = Texts::kStatusClean;
      break;
    case Outcome::Infected:
      status = Format(Texts::kStatusInfected, threat);
      switch (options.infected) {
        case OnInfected::Reject: Refuse(decision, false, Format(Texts::kInfectedReply, threat)); break;
        case OnInfected::Quarantine:
          decision.action = MailAction::Quarantine;
          decision.quarantineReason = Format(Texts::kQuarantineReason, threat);
          break;
        case OnInfected::Discard: decision.action = MailAction::Discard; break;
        case OnInfected::Accept: decision.action = MailAction::Accept; break;
      }
      break;
    case Outcome::NotScannable:
      status = Format(Texts::kStatusNotScanned, reason);
      if (options.notScannable == OnNotScannable::Reject)
        Refuse(decision, false, Format(Texts::kNotScannableReply, reason));
      else
        decision.action = MailAction::Accept;
      break;
    case Outcome::Failure:
      status = Format(Texts::kStatusFailure, reason);
      // Failure replies never carry the reason. The policy only chooses between the temporary text
      // (451) and the permanent one (550).
      if (options.failure == OnFailure::Accept)
        decision.action = MailAction::Accept;
      else
        Refuse(decision, options.failure == OnFailure::TempFail,
               options.failure == OnFailure::TempFail ? Texts::kFailureReply : Texts::kFailureRejectReply);
      break;
  }
  // Discard, Reject and TempFail leave headers empty, and the caller adds or removes headers only
  // when this list is non-empty.
  if (decision.action == MailAction::Accept || decision.action == MailAction::Quarantine) {
    // An empty version string from the pool shows as "unknown" instead of leaving a gap in the
    // header value.
    std::string engine = versions.engine.empty() ? Texts::kUnknownVersion : ReplySafe(versions.engine);
    std::string data = versions.data.empty() ? Texts::kUnknownVersion : ReplySafe(versions.data);
    decision.headers = {{Texts::kScannedHeader, Format2(Texts::kScannedValue, engine, data)},
                        {Texts::kStatusHeader, status}};
  }
  return decision;
}

const char* MailActionName(MailAction action) {
  switch (action) {
    case MailAction::Accept: return "accept";
    case MailAction::Reject: return "reject";
    case MailAction::TempFail: return "tempfail";
    case MailAction::Quarantine: return "quarantine";
    case MailAction::Discard: return "discard";
  }
  // Reached only for a value outside the enum; it falls back to the same word as the struct's
  // default action.
  return "tempfail";
}

}  // namespace VexgardMilter
