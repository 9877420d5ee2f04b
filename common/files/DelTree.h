#pragma once
// DelTree(folder) deletes everything below the folder and leaves the folder
// itself. It never follows symbolic links (a link is removed, not its target)
// and makes read-only folders writable before it descends. What it cannot
// delete it leaves, reports as a warning to DefaultEventLog() (dropped when
// none is registered) and answers false; true when nothing was left.
// Throws CPalderException "DelTree passed a NULL path." for an empty path.
#include <string>

namespace PalderSoftware {

bool DelTree(const std::string& folder);
// The wide path is taken as UTF-8 on disk; one without a UTF-8 form is false.
bool DelTree(const std::wstring& folder);

}  // namespace PalderSoftware
