#pragma once
// A lock file held through flock(2), exclusive or shared, released (and with
// deleteOnRelease, unlinked while still locked) on Release or destruction.
// After locking, the path is checked to still name the locked file (device
// and inode); a lock won on a file that a releasing holder had just unlinked
// is dropped and taken again, so two holders never meet on a deleted file.
// Only a regular file is ever opened, without following a link or blocking.
// Failure sets the last error: 32 while another holder conflicts, 5 for a
// file that is no regular file, else the translated errno.
#include <string>

#include "common/base/ClassNoCopy.h"
#include "common/platform/Clock.h"
#include "common/base/Win32Types.h"

namespace PalderSoftware {

enum class FileLockMode { Exclusive, Shared };

class CFileLock : private CClassNoCopy {
 public:
  CFileLock() = default;
  ~CFileLock();

  // The mode (less the umask) of a lock file this object creates; 0644 unless set.
  void SetCreateMode(unsigned mode) { m_createMode = mode; }
  // One attempt, without waiting; releases any lock held first. The file is
  // created when missing.
  bool TryLock(const std::string& path, FileLockMode mode, bool deleteOnRelease);
  bool TryLock(const std::wstring& path, FileLockMode mode, bool deleteOnRelease);
  // Attempts every pollMs (clock.Wait between) while another holder conflicts
  // and fewer than timeoutMs have passed on clock.TickCount().
  bool Lock(const std::string& path, FileLockMode mode, bool deleteOnRelease, DWORD timeoutMs, DWORD pollMs,
            IClock& clock = SystemClock());
  bool Lock(const std::wstring& path, FileLockMode mode, bool deleteOnRelease, DWORD timeoutMs, DWORD pollMs,
            IClock& clock = SystemClock());

  // A shared holder deletes the file only when no other holder is left.
  void Release();
  bool IsLocked() const { return m_fd >= 0; }
  const std::string& Path() const { return m_path; }

 private:
  int m_fd = -1;
  std::string m_path;
  bool m_deleteOnRelease = false;
  unsigned m_createMode = 0644;
};

}  // namespace PalderSoftware
