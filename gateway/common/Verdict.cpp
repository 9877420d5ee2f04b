/*
 * Maps the plug-in's scan result code and texts to a Verdict, turns an Outcome into an Action
 * under a Policy, and converts outcomes and actions to and from words.
 */
#include "gateway/common/Verdict.h"

#include <algorithm>
#include <cctype>

namespace VexgardGateway {
namespace {

// The engine's text for a file, or an archive member, past its limits.
constexpr const char* kScanLimitText = "File exceeds the scan limits";

// A null text becomes an empty string, so callers may pass null names and messages.
std::string Text(const char* text) { return text ? text : ""; }

}  // namespace

Verdict ClassifyScan(int code, const char* virusName, const char* message) {
  Verdict verdict;
  // The message is kept as the reason for every code except the clean ones, which clear it.
  verdict.reason = Text(message);
  switch (code) {
    case 0:
    case 4:
      verdict.outcome = Outcome::Clean;
      verdict.reason.clear();
      break;
    case 1:
      verdict.outcome = Outcome::Infected;
      verdict.threat = Text(virusName);
      // A detection without a name still blocks, under a name of its own.
      if (verdict.threat.empty()) verdict.threat = "Unnamed threat";
      break;
    case 2:
      verdict.outcome = Outcome::NotScannable;
      if (verdict.reason.empty()) verdict.reason = "File is encrypted";
      break;
    case 3:
      verdict.outcome = Outcome::NotScannable;
      if (verdict.reason.empty()) verdict.reason = "File is corrupt";
      break;
    case -1:
      // Only a -1 whose message contains the engine's limit text is not scannable. A -1 with no
      // message is a failure with the reason "Not scanned".
      verdict.outcome = verdict.reason.find(kScanLimitText) != std::string::npos ? Outcome::NotScannable
                                                                                  : Outcome::Failure;
      if (verdict.reason.empty()) verdict.reason = "Not scanned";
      break;
    default:
      verdict.outcome = Outcome::Failure;
      // For example, code 7 with the message "x" gives the reason "The scanner answered the
      // unknown result 7: x".
      verdict.reason = "The scanner answered the unknown result " + std::to_string(code) +
                       (verdict.reason.empty() ? "" : ": " + verdict.reason);
      break;
  }
  return verdict;
}

Action Decide(Outcome outcome, const Policy& policy) {
  switch (outcome) {
    case Outcome::Clean: return Action::Pass;
    case Outcome::Infected: return Action::Block;
    case Outcome::NotScannable: return policy.notScannable;
    case Outcome::Failure: return policy.failure;
  }
  // Reached only for a value outside the enumerators, which then blocks.
  return Action::Block;
}

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Clean: return "clean";
    case Outcome::Infected: return "infected";
    case Outcome::NotScannable: return "not-scannable";
    case Outcome::Failure: return "failure";
  }
  return "failure";
}

const char* ActionName(Action action) { return action == Action::Pass ? "pass" : "block"; }

bool ParseAction(const std::string& text, Action& action) {
  std::string lower(text);
  // Letter case is folded first, so "PASS" and "Block" both parse. On false, action is left as it
  // was.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "pass") {
    action = Action::Pass;
    return true;
  }
  if (lower == "block") {
    action = Action::Block;
    return true;
  }
  return false;
}

}  // namespace VexgardGateway
