/*
 * Wraps one registry handle and turns each operation's Win32 result into a thrown CRegKeyException
 * through Raise, which does nothing on 0. Open and Create refuse a path holding a NUL with 87.
 * String reads go through QueryStringValue, which grows its buffer while the store answers "more
 * data". The variants that take a default turn 2 into the default and false.
 */
#include "common/registry/RegistryKey.h"

#include <vector>

#include "common/registry/RegKeyException.h"
#include "common/platform/Win32Errors.h"

namespace PalderSoftware {

namespace {
// How many times a string read is repeated after "more data" before that code is thrown.
constexpr int kMoreDataRetries = 8;

// A NUL would end a key path, a name or a text early where it is stored: such
// an argument is refused rather than cut short.
bool HoldsNul(const std::wstring& text) { return text.find(L'\0') != std::wstring::npos; }
}

void CRegistryKey::Open(HKEY hive, const std::wstring& subKey, REGSAM access) {
  HKEY key = nullptr;
  // The NUL check takes the place of the store's result, so both failures go through the same
  // Raise.
  LONG rc = HoldsNul(subKey) ? ERROR_INVALID_PARAMETER : RegOpenKeyEx(hive, subKey.c_str(), 0, access, &key);
  if (rc != ERROR_SUCCESS) CRegKeyException::Raise(static_cast<DWORD>(rc), L"Failed to open key '%ls'", subKey.c_str());
  Close();
  m_key = key;
}

void CRegistryKey::Create(HKEY hive, const std::wstring& subKey, REGSAM access) {
  HKEY key = nullptr;
  LONG rc = HoldsNul(subKey) ? ERROR_INVALID_PARAMETER : RegCreateKeyEx(hive, subKey.c_str(), access, &key, nullptr);
  if (rc != ERROR_SUCCESS) CRegKeyException::Raise(static_cast<DWORD>(rc), L"Failed to create key '%ls'", subKey.c_str());
  Close();
  m_key = key;
}

void CRegistryKey::Close() {
  if (m_key) RegCloseKey(m_key);
  m_key = nullptr;
}

LONG CRegistryKey::QueryStringValue(const std::wstring& name, std::wstring& out) {
  // Room for 200 characters, asked for with a count of 200 bytes; on "more
  // data" the reported byte count becomes the character count and the query
  // is repeated. A value that another process enlarged in between answers
  // "more data" again, so repeat a few times rather than fail a good read.
  std::vector<wchar_t> buffer(200, L'\0');
  DWORD type = 0;
  DWORD bytes = 200;
  LONG rc = RegQueryValueEx(m_key, name.c_str(), &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes);
  // With a 300-character value and four-byte wchar_t, the first call fails with 234 and sets bytes
  // to 1204. The buffer then grows to 1204 units, and the second call fits.
  for (int attempt = 0; rc == ERROR_MORE_DATA && attempt < kMoreDataRetries; ++attempt) {
    buffer.assign(bytes, L'\0');
    rc = RegQueryValueEx(m_key, name.c_str(), &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes);
  }
  if (rc != ERROR_SUCCESS) return rc;
  // The scan stops at the first NUL or at the buffer's end, so the terminator and anything after
  // it are left out.
  size_t length = 0;
  while (length < buffer.size() && buffer[length] != L'\0') ++length;
  out.assign(buffer.data(), length);
  // The type is checked after the read, so a large value of another type is read in full and then
  // reported as 13.
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  return ERROR_SUCCESS;
}

void CRegistryKey::QueryString(const std::wstring& name, std::wstring& out) {
  LONG rc = QueryStringValue(name, out);
  // A zero result raises nothing; 2, 13 and any other failure throw.
  CRegKeyException::Raise(static_cast<DWORD>(rc), L"Failed to query value '%ls'", name.c_str());
}

bool CRegistryKey::QueryString(const std::wstring& name, std::wstring& out, const std::wstring& defaultValue) {
  std::wstring value;
  LONG rc = QueryStringValue(name, value);
  // Only a missing value takes the default; a value of another type still throws 13.
  if (rc == ERROR_FILE_NOT_FOUND) {
    out = defaultValue;
    return false;
  }
  CRegKeyException::Raise(static_cast<DWORD>(rc), L"Failed to query value '%ls'", name.c_str());
  out = value;
  return true;
}

void CRegistryKey::QueryBool(const std::wstring& name, bool& out) {
  DWORD value = 0;
  DWORD bytes = sizeof value;
  // No type is asked for, so any type is accepted. A stored value longer than four bytes gives 234
  // and throws, and a shorter one fills only the start of the zeroed DWORD.
  LONG rc = RegQueryValueEx(m_key, name.c_str(), nullptr, reinterpret_cast<BYTE*>(&value), &bytes);
  CRegKeyException::Raise(static_cast<DWORD>(rc), L"Failed to query value '%ls'", name.c_str());
  out = value != 0;
}

bool CRegistryKey::QueryDword(const std::wstring& name, DWORD& out, DWORD defaultValue) {
  DWORD value = 0;
  DWORD bytes = sizeof value;
  DWORD type = 0;
  LONG rc = RegQueryValueEx(m_key, name.c_str(), &type, reinterpret_cast<BYTE*>(&value), &bytes);
  if (rc == ERROR_FILE_NOT_FOUND) {
    out = defaultValue;
    return false;
  }
  // A value of another type is error 13, also when it did not fit.
  if ((rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) && type != REG_DWORD) rc = ERROR_INVALID_DATA;
  CRegKeyException::Raise(static_cast<DWORD>(rc), L"Failed to query value '%ls'", name.c_str());
  out = value;
  return true;
}

void CRegistryKey::SetDword(const std::wstring& name, DWORD value) {
  // A NUL in the name is refused with 87 before anything is written.
  if (HoldsNul(name))
    CRegKeyException::Raise(ERROR_INVALID_PARAMETER, L"Failed to set value '%ls'", name.c_str());
  LONG rc = RegSetValueEx(m_key, name.c_str(), REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  if (rc != static_cast<LONG>(ERROR_NO_MORE_ITEMS))
    CRegKeyException::Raise(static_cast<DWORD>(rc), L"Failed to set value '%ls'", name.c_str());
}

void CRegistryKey::SetString(const std::wstring& name, const std::wstring& text) {
  if (HoldsNul(name) || HoldsNul(text))
    CRegKeyException::Raise(ERROR_INVALID_PARAMETER, L"Failed to set value '%ls'", name.c_str());
  // The byte count includes the terminator: "abc" is sent as 4 units times sizeof(wchar_t).
  LONG rc = RegSetValueEx(m_key, name.c_str(), REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  if (rc != static_cast<LONG>(ERROR_NO_MORE_ITEMS))
    CRegKeyException::Raise(static_cast<DWORD>(rc), L"Failed to set value '%ls'", name.c_str());
}

void CRegistryKey::DeleteSubKey(const std::wstring& subKey) {
  // The store refuses a key that still has subkeys with 5, so a subtree has to be deleted leaf
  // first.
  LONG rc = RegDeleteKey(m_key, subKey.c_str());
  CRegKeyException::Raise(static_cast<DWORD>(rc), L"Failed to delete sub key '%ls'", subKey.c_str());
}

void CRegistryKey::DeleteValue(const std::wstring& name, bool mustExist) {
  LONG rc = RegDeleteValue(m_key, name.c_str());
  // Any other failure throws even when mustExist is false, including 1018 for a deleted key.
  if (rc == ERROR_FILE_NOT_FOUND && !mustExist) return;
  CRegKeyException::Raise(static_cast<DWORD>(rc), L"Failed to delete value '%ls'", name.c_str());
}

}  // namespace PalderSoftware
