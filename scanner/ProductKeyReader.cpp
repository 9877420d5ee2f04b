/*
 * Wraps read-only access to the product key. The constructor opens it once, and each read returns
 * false, leaving its output unchanged, when the key is closed or the value unusable.
 */
#include "scanner/ProductKeyReader.h"

#include "common/base/ExceptionBase.h"
#include "common/platform/Win32Errors.h"
#include "common/registry/ProductKey.h"
#include "scanner/ScannerLog.h"
#include "scanner/ScannerTexts.h"

namespace PalderSoftware {

CProductKeyReader::CProductKeyReader(Vexscan::IScannerLogger* logger) {
  try {
    m_key.Open(HKEY_LOCAL_MACHINE, ProductKey::kPath, KEY_READ);
  } catch (const ExceptionBase& e) {
    // A zero code still marks failure, so OpenError is nonzero whenever opening failed.
    m_openError = e.Code() ? e.Code() : ERROR_FILE_NOT_FOUND;
    ScanLog(logger, kScanLogProgress, ScannerTexts::kLogProductKeyMissing);
  }
}

bool CProductKeyReader::ReadString(const wchar_t* name, size_t limit, std::wstring& out) {
  if (!m_key.IsOpen()) return false;
  try {
    std::wstring value;
    m_key.QueryString(name, value);
    // The limit is inclusive: 10000 characters pass, 10001 fail.
    if (value.size() > limit) return false;
    out = value;
    return true;
  } catch (const ExceptionBase&) {
    return false;
  }
}

bool CProductKeyReader::ReadDword(const wchar_t* name, DWORD& out) {
  if (!m_key.IsOpen()) return false;
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueEx(m_key.Handle(), name, &type, reinterpret_cast<BYTE*>(&value), &size) != 0) return false;
  // Another type, or a size other than four bytes, counts as missing.
  if (type != REG_DWORD || size != sizeof(value)) return false;
  out = value;
  return true;
}

}  // namespace PalderSoftware
