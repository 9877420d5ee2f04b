#pragma once
// A file on a descriptor (always close-on-exec) with Win32-style access, share
// modes and dispositions. Sharing is an advisory flock taken at open without
// blocking: no sharing takes it exclusive, any sharing shared; a conflict is
// the sharing violation (32), retried once a second for the open's wait.
// Failed operations throw CSimpleFileEx "<Operation>: <system text>" and set
// the thread's last error.
#include <cstdint>
#include <string>

#include "common/base/ClassNoCopy.h"
#include "common/platform/Clock.h"
#include "common/base/Win32Types.h"

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr int INVALID_FILE_HANDLE = -1;

namespace PalderSoftware {

class CSimpleFile : private CClassNoCopy {
 public:
  // Closed and failed; the open's wait runs on the given clock.
  CSimpleFile();
  explicit CSimpleFile(IClock& clock);
  // Opens an existing file for reading, shared for reading; throws
  // CSimpleFileEx "CSimpleFile: <path> - <system text>" when that fails.
  explicit CSimpleFile(const std::wstring& path);
  explicit CSimpleFile(const std::string& path);

  virtual ~CSimpleFile();
  // Read and write access, CREATE_NEW, no wait.
  virtual bool Create(const std::wstring& path, DWORD share);
  // Closes first; takes the descriptor, closing it later only when owned.
  virtual bool Attach(int handle, bool owns);
  // Closes first. Disposition truncation happens only once the lock is held,
  // so a file in use by another holder is never truncated. With waitMs above
  // 0 a sharing violation is retried once a second until now + waitMs/1000
  // whole seconds. A folder cannot be opened (access denied).
  virtual bool Open(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD waitMs);
  virtual bool OpenExisting(const std::wstring& path, DWORD access, DWORD share);
  // True when there was nothing to close or the close succeeded.
  virtual bool Close();
  // Hands out the descriptor without closing it.
  virtual int Detach();
  virtual std::uint64_t GetLength();
  virtual std::uint64_t GetPosition();
  virtual int GetHandle() const;
  virtual bool IsFailed() const;
  virtual bool IsOpen() const;
  // Bytes read: fewer than count only at the end of the file.
  virtual DWORD Read(void* buffer, DWORD count);
  // Throws "ReadExact: read only <n> bytes requested <count>" on a short read.
  virtual void ReadExact(void* buffer, DWORD count);
  // Origin FILE_BEGIN, FILE_CURRENT or FILE_END; answers the new position.
  virtual std::uint64_t Seek(std::int64_t offset, DWORD origin);
  virtual std::uint64_t SeekToBegin();
  // Cuts the file at the current position.
  virtual bool SetEndOfFile();
  // Writes all count bytes, or throws.
  virtual DWORD Write(const void* buffer, DWORD count);

  // The same operations for UTF-8 paths; a path that does not convert fails
  // with ERROR_INVALID_NAME.
  bool Create(const std::string& path, DWORD share);
  bool Open(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD waitMs);
  bool OpenExisting(const std::string& path, DWORD access, DWORD share);

 private:
  bool OpenOnce(const std::string& path, DWORD access, DWORD share, DWORD disposition);
  [[noreturn]] void Fail(const char* prefix, int err);

  IClock* m_clock;
  int m_handle = INVALID_FILE_HANDLE;
  bool m_ownsHandle = false;
  bool m_failed = true;
};

}  // namespace PalderSoftware
