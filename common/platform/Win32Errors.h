#pragma once
// One code space for the whole system: Win32 error codes. Every platform layer
// translates errno through Win32ErrorFromErrno, and SystemMessageText holds the
// standard English system texts for every code the system can produce.
#include <optional>
#include <string>

#include "common/base/Win32Types.h"

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_BAD_FORMAT = 11;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD WAIT_TIMEOUT_CODE = 258;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_BADDB = 1009;
constexpr DWORD ERROR_BADKEY = 1010;
constexpr DWORD ERROR_CANTOPEN = 1011;
constexpr DWORD ERROR_CANTREAD = 1012;
constexpr DWORD ERROR_CANTWRITE = 1013;
constexpr DWORD ERROR_REGISTRY_IO_FAILED = 1016;
constexpr DWORD ERROR_KEY_DELETED = 1018;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_CANCELLED = 1223;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD RPC_S_INVALID_BINDING = 1702;
constexpr DWORD RPC_S_ALREADY_LISTENING = 1713;
constexpr DWORD RPC_S_UNKNOWN_IF = 1717;
constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr DWORD RPC_S_SERVER_TOO_BUSY = 1723;
constexpr DWORD RPC_S_CALL_FAILED = 1726;
constexpr DWORD RPC_S_CALL_FAILED_DNE = 1727;
constexpr DWORD RPC_S_PROTOCOL_ERROR = 1728;
constexpr DWORD RPC_S_DUPLICATE_ENDPOINT = 1740;
constexpr DWORD RPC_S_PROCNUM_OUT_OF_RANGE = 1745;
constexpr DWORD RPC_S_CANNOT_SUPPORT = 1764;
constexpr DWORD RPC_X_NULL_REF_POINTER = 1780;
constexpr DWORD RPC_X_BAD_STUB_DATA = 1783;
constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;
constexpr DWORD RPC_S_CALL_CANCELLED = 1818;
constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;
constexpr DWORD WSAECONNREFUSED_CODE = 10061;

// Win32 code for an errno value. EEXIST is 80 by default; calls that create
// directories or keys pass 183 as their own code for it.
DWORD Win32ErrorFromErrno(int err, DWORD existsCode = ERROR_FILE_EXISTS);

// The standard English system text for a code, with its trailing "\r\n", as the
// system's message table gives it; nothing when the table has no text.
std::optional<std::string> SystemMessageText(DWORD code);

// The calling thread's last Win32 error, as GetLastError/SetLastError keep it.
DWORD GetLastError();
void SetLastError(DWORD code);
// Sets the thread's last error from errno and returns it.
DWORD SetLastErrorFromErrno(int err, DWORD existsCode = ERROR_FILE_EXISTS);
