#pragma once
// One update check: ask the update server for the update information, read
// the engine and IDE packages and the live-protection values from it,
// download and verify both packages, deploy what changed. Failures of the
// system's own exception family end the check and are reported in the status
// text ("Error: %s"), the text log and the event log.
#include <cstddef>

namespace PalderSoftware {

struct UpdateJob;

// The update information is read into memory; a server that sends more than
// this fails the check.
constexpr size_t kMaxUpdateInfoBytes = 1024 * 1024;

void CheckForUpdates(const UpdateJob& job);

}  // namespace PalderSoftware
