#pragma once
// The owner of one open registry key, with typed operations that throw
// CRegKeyException on every failure. Not copyable; closes its key when it goes.
#include <string>

#include "common/base/ClassNoCopy.h"
#include "common/registry/RegistryStore.h"

namespace PalderSoftware {

class CRegistryKey : private CClassNoCopy {
 public:
  CRegistryKey() = default;
  ~CRegistryKey() { Close(); }

  // Replaces any key held; a failed open keeps the key already held.
  void Open(HKEY hive, const std::wstring& subKey, REGSAM access);
  // Creates the key if needed (for the tools and the event-source
  // registration).
  void Create(HKEY hive, const std::wstring& subKey, REGSAM access);
  void Close();
  bool IsOpen() const { return m_key != nullptr; }
  HKEY Handle() const { return m_key; }

  // REG_SZ or REG_EXPAND_SZ (unexpanded); other types fail with 13.
  void QueryString(const std::wstring& name, std::wstring& out);
  // As above; a missing value gives the default and false.
  bool QueryString(const std::wstring& name, std::wstring& out, const std::wstring& defaultValue);
  // Four bytes, any type; true when not 0. A missing value throws.
  void QueryBool(const std::wstring& name, bool& out);
  // REG_DWORD; a missing value gives the default and false.
  bool QueryDword(const std::wstring& name, DWORD& out, DWORD defaultValue);
  void SetDword(const std::wstring& name, DWORD value);
  void SetString(const std::wstring& name, const std::wstring& text);
  void DeleteSubKey(const std::wstring& subKey);
  // A missing value is ignored unless mustExist.
  void DeleteValue(const std::wstring& name, bool mustExist);

 private:
  LONG QueryStringValue(const std::wstring& name, std::wstring& out);

  HKEY m_key = nullptr;
};

}  // namespace PalderSoftware
