#pragma once
// The product key, opened for reading only. When it cannot be opened,
// "Vexgard not installed." is logged and every value reads as missing.
#include <string>

#include "common/base/Win32Types.h"
#include "common/registry/RegistryKey.h"
#include "scanner/include/vexscan/ScannerInterface.h"

namespace PalderSoftware {

inline constexpr size_t kPathValueLimit = 260;
inline constexpr size_t kTextValueLimit = 10000;

class CProductKeyReader {
 public:
  explicit CProductKeyReader(Vexscan::IScannerLogger* logger);
  // A string value (REG_SZ or REG_EXPAND_SZ, unexpanded) of at most limit
  // characters; false when missing, of another type or longer.
  bool ReadString(const wchar_t* name, size_t limit, std::wstring& out);
  // A REG_DWORD value; false when missing or of another type.
  bool ReadDword(const wchar_t* name, DWORD& out);
  // Why the key did not open (0 when it did): 5 when this process may not
  // read the registry at all.
  DWORD OpenError() const { return m_openError; }

 private:
  CRegistryKey m_key;
  DWORD m_openError = 0;
};

}  // namespace PalderSoftware
