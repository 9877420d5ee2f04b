/*
 * Gives Win32-style file operations over a POSIX descriptor. Open converts a wide path to UTF-8
 * and calls OpenOnce, which turns the access mask and disposition into open flags, opens the file,
 * then rejects a folder, takes a non-blocking flock and only after that truncates. Read and Write
 * loop over partial transfers. Every failure goes through Fail, which converts errno to a Win32
 * code, or through ThrowCode directly; ThrowCode sets the last error and throws CSimpleFileEx.
 * m_failed becomes true on Close, Detach or a failed open, and false on a successful open, Attach
 * or Seek.
 */
#include "common/files/SimpleFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform/ErrorText.h"
#include "common/files/SimpleFileEx.h"
#include "common/text/StringConversion.h"
#include "common/platform/Win32Errors.h"

namespace PalderSoftware {
namespace {

// The message is the caller's prefix followed by the system's description of the code.
[[noreturn]] void ThrowCode(const std::string& prefix, DWORD code) {
  SetLastError(code);
  throw CSimpleFileEx(code, prefix + SystemDescription(code));
}

// A path the system can take as it is: convertible, and without a NUL that
// would make it name a different file.
bool ToSystemPath(const std::wstring& path, std::string& out) {
  return TryWideToUtf8(path, out) && out.find('\0') == std::string::npos;
}

}  // namespace

CSimpleFile::CSimpleFile() : m_clock(&SystemClock()) {}

CSimpleFile::CSimpleFile(IClock& clock) : m_clock(&clock) {}

// Delegating first sets m_clock to the system clock before Open runs.
CSimpleFile::CSimpleFile(const std::wstring& path) : CSimpleFile() {
  if (!OpenExisting(path, GENERIC_READ, FILE_SHARE_READ))
    ThrowCode("CSimpleFile: " + WideToUtf8(path) + " - ", GetLastError());
}

CSimpleFile::CSimpleFile(const std::string& path) : CSimpleFile() {
  if (!OpenExisting(path, GENERIC_READ, FILE_SHARE_READ)) ThrowCode("CSimpleFile: " + path + " - ", GetLastError());
}

CSimpleFile::~CSimpleFile() {
  // A descriptor attached with owns false is left open.
  if (m_handle >= 0 && m_ownsHandle) ::close(m_handle);
}

bool CSimpleFile::Create(const std::wstring& path, DWORD share) {
  return Open(path, GENERIC_READ | GENERIC_WRITE, share, CREATE_NEW, 0);
}

bool CSimpleFile::Attach(int handle, bool owns) {
  Close();
  // The descriptor is not checked: Attach always returns true and clears the failed flag.
  m_handle = handle;
  m_ownsHandle = owns;
  m_failed = false;
  return true;
}

bool CSimpleFile::OpenOnce(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
  const bool write = access & GENERIC_WRITE;
  int flags = O_CLOEXEC | O_NOCTTY;
  bool truncate = false;
  switch (disposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    // O_TRUNC is not used because it would cut the file at open, before the lock test could refuse
    // it; the truncate flag defers the cut until after the lock.
    case CREATE_ALWAYS: flags |= O_CREAT; truncate = true; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    // Without O_CREAT, a missing file makes the open fail. Truncating without write access is
    // refused as an invalid parameter.
    case TRUNCATE_EXISTING:
      if (!write) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
      }
      truncate = true;
      break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return false;
  }
  // Truncation needs a writable descriptor even when the caller only reads.
  if (write) {
    flags |= (access & GENERIC_READ) ? O_RDWR : O_WRONLY;
  } else {
    // For example, GENERIC_READ with CREATE_ALWAYS opens O_RDWR so that ftruncate can succeed.
    flags |= truncate ? O_RDWR : O_RDONLY;
  }
  // When the file is created, 0666 is reduced by the process umask.
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  struct stat st;
  // Share 0 takes LOCK_EX. Any share bit takes LOCK_SH, so two FILE_SHARE_READ openers coexist but
  // a share-0 opener conflicts with both.
  const bool shared = share & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (::fstat(fd, &st) != 0) {
    SetLastErrorFromErrno(errno);
  } else if (S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
  } else if (::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    SetLastErrorFromErrno(errno);
  } else if (truncate && ::ftruncate(fd, 0) != 0) {
    SetLastErrorFromErrno(errno);
  } else {
    m_handle = fd;
    return true;
  }
  ::close(fd);
  return false;
}

bool CSimpleFile::Open(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD waitMs) {
  Close();
  // Set before opening so the new descriptor is closed by Close or the destructor.
  m_ownsHandle = true;
  std::string systemPath;
  if (!ToSystemPath(path, systemPath)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  bool opened = OpenOnce(systemPath, access, share, disposition);
  if (!opened && waitMs > 0) {
    // The deadline is in whole seconds: waitMs 2500 gives now + 2. Any waitMs below 1000 gives a
    // deadline equal to now, so the loop never retries.
    const std::int64_t deadline = m_clock->Now() + waitMs / 1000;
    // Only a sharing violation is retried; any other error returns at once.
    while (!opened && GetLastError() == ERROR_SHARING_VIOLATION && m_clock->Now() < deadline) {
      m_clock->Wait(1000);
      opened = OpenOnce(systemPath, access, share, disposition);
    }
  }
  m_failed = !opened;
  return opened;
}

bool CSimpleFile::OpenExisting(const std::wstring& path, DWORD access, DWORD share) {
  return Open(path, access, share, OPEN_EXISTING, 0);
}

bool CSimpleFile::Create(const std::string& path, DWORD share) {
  return Open(path, GENERIC_READ | GENERIC_WRITE, share, CREATE_NEW, 0);
}

bool CSimpleFile::Open(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD waitMs) {
  std::wstring wide;
  if (!TryUtf8ToWide(path, wide)) {
    // Closing first leaves the object in the same closed, failed state as a failed wide-path open.
    Close();
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return Open(wide, access, share, disposition, waitMs);
}

bool CSimpleFile::OpenExisting(const std::string& path, DWORD access, DWORD share) {
  return Open(path, access, share, OPEN_EXISTING, 0);
}

bool CSimpleFile::Close() {
  bool closed = true;
  // EINTR from close still counts as closed, and the handle is reset whatever close returns.
  if (m_handle >= 0 && m_ownsHandle && ::close(m_handle) != 0 && errno != EINTR) {
    SetLastErrorFromErrno(errno);
    closed = false;
  }
  m_handle = INVALID_FILE_HANDLE;
  m_failed = true;
  return closed;
}

int CSimpleFile::Detach() {
  int handle = m_handle;
  m_handle = INVALID_FILE_HANDLE;
  m_ownsHandle = false;
  // The caller now owns the descriptor; this object will close nothing.
  m_failed = true;
  return handle;
}

std::uint64_t CSimpleFile::GetLength() {
  struct stat st;
  // Fail never returns, so st is read only after fstat succeeds.
  if (::fstat(m_handle, &st) != 0) Fail("GetLength: ", errno);
  return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t CSimpleFile::GetPosition() {
  off_t position = ::lseek(m_handle, 0, SEEK_CUR);
  if (position < 0) Fail("GetPosition: ", errno);
  return static_cast<std::uint64_t>(position);
}

int CSimpleFile::GetHandle() const { return m_handle; }

bool CSimpleFile::IsFailed() const { return m_failed; }

bool CSimpleFile::IsOpen() const { return m_handle != INVALID_FILE_HANDLE; }

DWORD CSimpleFile::Read(void* buffer, DWORD count) {
  DWORD done = 0;
  while (done < count) {
    ssize_t got = ::read(m_handle, static_cast<char*>(buffer) + done, count - done);
    if (got < 0 && errno == EINTR) continue;
    // An open descriptor refuses what it was not opened for: access denied.
    if (got < 0) Fail("Read: ", errno == EBADF && m_handle >= 0 ? EACCES : errno);
    // A read of 0 bytes is end of file: the bytes so far are returned, which may be fewer than
    // count.
    if (got == 0) break;
    done += static_cast<DWORD>(got);
  }
  return done;
}

void CSimpleFile::ReadExact(void* buffer, DWORD count) {
  DWORD got = Read(buffer, count);
  // For example, with 10 bytes left, ReadExact(…, 16) gets 10 from Read and throws "read only 10
  // bytes requested 16".
  if (got < count) {
    SetLastError(ERROR_HANDLE_EOF);
    throw CSimpleFileEx(ERROR_HANDLE_EOF, "ReadExact: read only " + std::to_string(got) + " bytes requested " +
                                               std::to_string(count));
  }
}

std::uint64_t CSimpleFile::Seek(std::int64_t offset, DWORD origin) {
  int whence;
  switch (origin) {
    case FILE_BEGIN: whence = SEEK_SET; break;
    case FILE_CURRENT: whence = SEEK_CUR; break;
    case FILE_END: whence = SEEK_END; break;
    // ThrowCode never returns, so whence is always set past the switch.
    default: ThrowCode("Seek: ", ERROR_INVALID_PARAMETER);
  }
  off_t position = ::lseek(m_handle, static_cast<off_t>(offset), whence);
  if (position < 0) {
    // With a valid origin, EINVAL means the move ended before the start.
    if (errno == EINVAL) ThrowCode("Seek: ", ERROR_NEGATIVE_SEEK);
    Fail("Seek: ", errno);
  }
  // Only a successful seek clears the failed flag.
  m_failed = false;
  return static_cast<std::uint64_t>(position);
}

std::uint64_t CSimpleFile::SeekToBegin() { return Seek(0, FILE_BEGIN); }

bool CSimpleFile::SetEndOfFile() {
  off_t position = ::lseek(m_handle, 0, SEEK_CUR);
  // ftruncate at the current position shortens the file there, or zero-extends it when the
  // position lies past the end.
  if (position < 0 || ::ftruncate(m_handle, position) != 0) Fail("SetEndOfFile: ", errno);
  return true;
}

DWORD CSimpleFile::Write(const void* buffer, DWORD count) {
  DWORD done = 0;
  while (done < count) {
    ssize_t put = ::write(m_handle, static_cast<const char*>(buffer) + done, count - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) Fail("Write: ", errno == EBADF && m_handle >= 0 ? EACCES : errno);
    // A write of 0 bytes is treated as a full disk rather than being retried forever.
    if (put == 0) Fail("Write: ", ENOSPC);
    done += static_cast<DWORD>(put);
  }
  return done;
}

// Converts errno to a Win32 code before throwing.
void CSimpleFile::Fail(const char* prefix, int err) { ThrowCode(prefix, Win32ErrorFromErrno(err)); }

}  // namespace PalderSoftware
