#pragma once
// What a gateway makes of one scan: the plug-in's result code and texts
// become one of four outcomes, and the gateway's policy turns each outcome
// into an action. Nothing here knows of ICAP or mail.
#include <string>

namespace VexgardGateway {

enum class Outcome {
  Clean,         // scanned, nothing found
  Infected,      // a threat was found
  NotScannable,  // encrypted, corrupt, over a scan limit or over the gateway's size limit
  Failure,       // no engine, the plug-in cannot bind, a scan error
};

enum class Action { Pass, Block };

struct Verdict {
  Outcome outcome = Outcome::Failure;
  std::string threat;  // the detection's name (Infected only)
  std::string reason;  // the plug-in's message, or the gateway's own text
};

// The plug-in's ScanFile result (0 clean, 1 virus, 2 encrypted, 3 corrupt,
// 4 clean with old virus data, -1 not scanned) with its texts. A -1 whose
// message names the engine's scan limits is not scannable; every other -1
// is a failure, and so is any code the plug-in does not document.
Verdict ClassifyScan(int code, const char* virusName, const char* message);

// What each outcome leads to. Clean always passes and infected always
// blocks; the two others are the operator's choice and block unless told
// otherwise, so that nothing that was not scanned reads as clean.
struct Policy {
  Action notScannable = Action::Block;
  Action failure = Action::Block;
};

Action Decide(Outcome outcome, const Policy& policy);

// Lower-case words for logs and access-log attributes: "clean", "infected",
// "not-scannable", "failure"; "pass", "block".
const char* OutcomeName(Outcome outcome);
const char* ActionName(Action action);

// Parses "pass" or "block" (any letter case); false for anything else.
bool ParseAction(const std::string& text, Action& action);

}  // namespace VexgardGateway
