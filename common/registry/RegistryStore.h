#pragma once
// The machine registry, kept in a SQLite database under the machine root
// (var/lib/vexgard/registry.db). The calls mirror the Win32 registry calls and
// return Win32 status codes. Keys are backslash paths; key and value names are
// case-insensitive and case-preserving. String data crosses these calls as
// wchar_t units with their terminator, and is stored as UTF-8.
//
// A missing database reads as missing keys (2); a damaged one answers 1009;
// every set or delete is one transaction; a key opened without write access
// refuses writes with 5; concurrent writers wait up to five seconds (170).
#include <cstddef>
#include <string>

#include "common/base/Win32Types.h"

struct RegKeyHandle;
using HKEY = RegKeyHandle*;
using REGSAM = DWORD;

extern HKEY const HKEY_LOCAL_MACHINE;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

LONG RegOpenKeyEx(HKEY parent, const wchar_t* subKey, DWORD options, REGSAM access, HKEY* result);
// Creates the key and any missing keys above it; disposition may be null.
LONG RegCreateKeyEx(HKEY parent, const wchar_t* subKey, REGSAM access, HKEY* result, DWORD* disposition);
LONG RegCloseKey(HKEY key);
// The Win32 buffer contract: with data null the size is reported; a buffer
// that is too small gives 234 and the size needed in *dataBytes.
LONG RegQueryValueEx(HKEY key, const wchar_t* name, DWORD* type, BYTE* data, DWORD* dataBytes);
LONG RegSetValueEx(HKEY key, const wchar_t* name, DWORD type, const BYTE* data, DWORD dataBytes);
LONG RegDeleteValue(HKEY key, const wchar_t* name);
// Deletes a key that has no subkeys (5 when it has), with its values.
LONG RegDeleteKey(HKEY parent, const wchar_t* subKey);
// Enumeration by index in name order; nameChars holds the buffer size in
// characters and receives the name's length. 259 past the end.
LONG RegEnumKeyEx(HKEY key, DWORD index, wchar_t* name, DWORD* nameChars);
LONG RegEnumValue(HKEY key, DWORD index, wchar_t* name, DWORD* nameChars, DWORD* type, BYTE* data,
                  DWORD* dataBytes);
