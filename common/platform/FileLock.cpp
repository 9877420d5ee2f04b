#include "common/platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform/SafeOpen.h"
#include "common/text/StringConversion.h"
#include "common/platform/Win32Errors.h"

namespace PalderSoftware {
namespace {

// How often a lock is taken again because its file was replaced meanwhile,
// before the attempt counts as a conflict.
constexpr int kReplacedFileRetries = 64;

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when the path still names the file open on fd.
bool PathNamesDescriptor(const std::string& path, int fd) {
  struct stat byPath, byFd;
  return ::stat(path.c_str(), &byPath) == 0 && ::fstat(fd, &byFd) == 0 && SameFile(byPath, byFd);
}

}  // namespace

CFileLock::~CFileLock() { Release(); }

bool CFileLock::TryLock(const std::string& path, FileLockMode mode, bool deleteOnRelease) {
  Release();
  if (path.empty() || path.find('\0') != std::string::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  const int operation = (mode == FileLockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  for (int attempt = 0; attempt < kReplacedFileRetries; ++attempt) {
    // A lock file is always our own regular file: a link, a FIFO or a
    // device in its place is refused without blocking on it.
    int fd = OpenRegularFile(path, O_RDONLY | O_CREAT, m_createMode);
    if (fd < 0) {
      if (errno == EINVAL) {
        SetLastError(ERROR_ACCESS_DENIED);
      } else {
        SetLastErrorFromErrno(errno);
      }
      return false;
    }
    if (::flock(fd, operation) != 0) {
      SetLastErrorFromErrno(errno);
      ::close(fd);
      return false;
    }
    if (PathNamesDescriptor(path, fd)) {
      m_fd = fd;
      m_path = path;
      m_deleteOnRelease = deleteOnRelease;
      return true;
    }
    // The holder before us unlinked the file after we opened it: our lock is
    // on a file nobody else will find. Start again with the current one.
    ::close(fd);
  }
  SetLastError(ERROR_SHARING_VIOLATION);
  return false;
}

bool CFileLock::TryLock(const std::wstring& path, FileLockMode mode, bool deleteOnRelease) {
  std::string utf8;
  if (!TryWideToUtf8(path, utf8)) {
    Release();
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return TryLock(utf8, mode, deleteOnRelease);
}

bool CFileLock::Lock(const std::string& path, FileLockMode mode, bool deleteOnRelease, DWORD timeoutMs,
                     DWORD pollMs, IClock& clock) {
  const std::uint64_t start = clock.TickCount();
  for (;;) {
    if (TryLock(path, mode, deleteOnRelease)) return true;
    if (GetLastError() != ERROR_SHARING_VIOLATION) return false;
    std::uint64_t waited = clock.TickCount() - start;
    if (waited >= timeoutMs) return false;
    std::uint64_t left = timeoutMs - waited;
    clock.Wait(static_cast<DWORD>(left < pollMs ? left : pollMs));
  }
}

bool CFileLock::Lock(const std::wstring& path, FileLockMode mode, bool deleteOnRelease, DWORD timeoutMs,
                     DWORD pollMs, IClock& clock) {
  std::string utf8;
  if (!TryWideToUtf8(path, utf8)) {
    Release();
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return Lock(utf8, mode, deleteOnRelease, timeoutMs, pollMs, clock);
}

void CFileLock::Release() {
  if (m_fd < 0) return;
  if (m_deleteOnRelease) {
    // Unlink only while holding the file alone, and only the file we hold:
    // a shared holder that cannot turn its lock exclusive leaves the file to
    // the holders still on it.
    if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0 && PathNamesDescriptor(m_path, m_fd)) ::unlink(m_path.c_str());
  }
  ::close(m_fd);
  m_fd = -1;
  m_path.clear();
  m_deleteOnRelease = false;
}

}  // namespace PalderSoftware
