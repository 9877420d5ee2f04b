#pragma once
// EnsureDirectory(path, create): true when the path is a folder this process
// may write to (access W_OK). With create, a missing folder is made first,
// its missing parents too, with mode 0755 (less the umask). False sets the
// thread's last error to the cause (ERROR_DIRECTORY for a path that is no
// folder, ERROR_INVALID_NAME for a path that cannot name one).
#include <string>

namespace PalderSoftware {

bool EnsureDirectory(const std::string& path, bool create);
// False for a wide path that has no UTF-8 form.
bool EnsureDirectory(const std::wstring& path, bool create);

}  // namespace PalderSoftware
