/*
 * Keeps a per-thread last-error code, translates errno values into Win32 codes, and looks up the
 * English text for a code. Platform calls translate errno with Win32ErrorFromErrno, or store the
 * result directly with SetLastErrorFromErrno. GetLastError then reads the value back, on the same
 * thread only. SystemMessageText reads a table that is built on first use, and it also accepts
 * HRESULTs that wrap a Win32 code.
 */
#include "common/platform/Win32Errors.h"

#include <cerrno>
#include <unordered_map>

namespace {

// thread_local gives every thread its own value, starting at ERROR_SUCCESS, so one thread's
// failure never shows up in another thread's GetLastError.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// The system's English message table, for every code the system can produce.
const std::unordered_map<DWORD, const char*>& MessageTable() {
  // A function-local static is initialised exactly once, even when several threads make the first
  // call together, and it lives until the program ends. The keys are DWORD, so HRESULTs such as
  // 0x80004005 fit as unsigned values.
  static const std::unordered_map<DWORD, const char*> table = {
      {0, "The operation completed successfully."},
      {1, "Incorrect function."},
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {4, "The system cannot open the file."},
      {5, "Access is denied."},
      {6, "The handle is invalid."},
      {8, "Not enough memory resources are available to process this command."},
      {11, "An attempt was made to load a program with an incorrect format."},
      {13, "The data is invalid."},
      {14, "Not enough memory resources are available to complete this operation."},
      {17, "The system cannot move the file to a different disk drive."},
      {19, "The media is write protected."},
      {32, "The process cannot access the file because it is being used by another process."},
      {33, "The process cannot access the file because another process has locked a portion of the file."},
      {38, "Reached the end of the file."},
      {50, "The request is not supported."},
      {80, "The file exists."},
      {87, "The parameter is incorrect."},
      {109, "The pipe has been ended."},
      {112, "There is not enough space on the disk."},
      {122, "The data area passed to a system call is too small."},
      {123, "The filename, directory name, or volume label syntax is incorrect."},
      {126, "The specified module could not be found."},
      {127, "The specified procedure could not be found."},
      {131, "An attempt was made to move the file pointer before the beginning of the file."},
      {145, "The directory is not empty."},
      {170, "The requested resource is in use."},
      {183, "Cannot create a file when that file already exists."},
      {193, "%1 is not a valid Win32 application."},
      {206, "The filename or extension is too long."},
      {234, "More data is available."},
      {258, "The wait operation timed out."},
      {259, "No more data is available."},
      {267, "The directory name is invalid."},
      {1009, "The configuration registry database is corrupt."},
      {1010, "The configuration registry key is invalid."},
      {1011, "The configuration registry key could not be opened."},
      {1012, "The configuration registry key could not be read."},
      {1013, "The configuration registry key could not be written."},
      {1016, "An I/O operation initiated by the registry failed unrecoverably. The registry could not "
             "read in, or write out, or flush, one of the files that contain the system's image of the "
             "registry."},
      {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
      {1060, "The specified service does not exist as an installed service."},
      {1062, "The service has not been started."},
      {1063, "The service process could not connect to the service controller."},
      {1073, "The specified service already exists."},
      {1117, "The request could not be performed because of an I/O device error."},
      {1223, "The operation was canceled by the user."},
      {1460, "This operation returned because the timeout period expired."},
      {1700, "The string binding is invalid."},
      {1702, "The binding handle is invalid."},
      {1703, "The RPC protocol sequence is not supported."},
      {1713, "The RPC server is already listening."},
      {1717, "The interface is unknown."},
      {1722, "The RPC server is unavailable."},
      {1723, "The RPC server is too busy to complete this operation."},
      {1726, "The remote procedure call failed."},
      {1727, "The remote procedure call failed and did not execute."},
      {1728, "A remote procedure call (RPC) protocol error occurred."},
      {1740, "The endpoint is a duplicate."},
      {1745, "The procedure number is out of range."},
      {1764, "The requested operation is not supported."},
      {1780, "A null reference pointer was passed to the stub."},
      {1783, "The stub received bad data."},
      {1816, "Not enough quota is available to process this command."},
      {1818, "The remote procedure call was cancelled."},
      {1921, "The name of the file cannot be resolved by the system."},
      {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
      {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
      {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
      {10054, "An existing connection was forcibly closed by the remote host."},
      {10060, "A connection attempt failed because the connected party did not properly respond after a "
              "period of time, or established connection failed because connected host has failed to "
              "respond."},
      {10061, "No connection could be made because the target machine actively refused it."},
      {11001, "No such host is known."},
      // HRESULTs of the COM-style layer.
      {0x80004001, "Not implemented"},
      {0x80004002, "No such interface supported"},
      {0x80004003, "Invalid pointer"},
      {0x80004004, "Operation aborted"},
      {0x80004005, "Unspecified error"},
      {0x8000FFFF, "Catastrophic failure"},
      {0x80040110, "Class does not support aggregation (or class object is remote)"},
      {0x80040111, "ClassFactory cannot supply requested class"},
      {0x80040154, "Class not registered"},
      {0x800401F0, "CoInitialize has not been called."},
      {0x80020005, "Type mismatch."},
      {0x80020008, "Bad variable type."},
  };
  return table;
}

}  // namespace

DWORD Win32ErrorFromErrno(int err, DWORD existsCode) {
  // Several errno values share one code: EACCES, EPERM and EISDIR all give ERROR_ACCESS_DENIED
  // (5).
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    // The caller's existsCode is returned unchecked, so whatever value is passed comes back as it
    // is.
    case EEXIST: return existsCode;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EBUSY:
    case ETXTBSY:
    // A file that is busy or in use, or an operation that would block, all read as a sharing
    // violation (32).
    case EWOULDBLOCK: return ERROR_SHARING_VIOLATION;
    case ECONNREFUSED: return WSAECONNREFUSED_CODE;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EIO: return ERROR_IO_DEVICE;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case E2BIG: return ERROR_INSUFFICIENT_BUFFER;
    case ECANCELED: return ERROR_CANCELLED;
    // Any errno not listed above, including an unexpected or negative value, falls back to
    // ERROR_INVALID_FUNCTION (1).
    default: return ERROR_INVALID_FUNCTION;
  }
}

std::optional<std::string> SystemMessageText(DWORD code) {
  const auto& table = MessageTable();
  auto it = table.find(code);
  // An HRESULT made from a Win32 code reads as that code.
  if (it == table.end() && (code & 0xFFFF0000u) == 0x80070000u) it = table.find(code & 0xFFFFu);
  // A code found under neither key, such as 9999, answers nullopt rather than an empty text.
  if (it == table.end()) return std::nullopt;
  // A new string is built on each call from the stored text plus "\r\n"; the table itself holds no
  // line ends.
  return std::string(it->second) + "\r\n";
}

// Reads only the calling thread's value; another thread's SetLastError has no effect on it.
DWORD GetLastError() { return t_lastError; }

// Any value is stored as given, including one that has no message text.
void SetLastError(DWORD code) { t_lastError = code; }

// Stores the translation and returns that same value, so a failing call can set the last error and
// report the code in one step.
DWORD SetLastErrorFromErrno(int err, DWORD existsCode) {
  t_lastError = Win32ErrorFromErrno(err, existsCode);
  return t_lastError;
}
