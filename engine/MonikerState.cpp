/*
 * Checks client monikers and records, in a registry subkey per moniker under kEngineStateKey, that
 * an engine was initialised under it. EnterMonikerState first opens any existing subkey read-only
 * and refuses it unless its StateFormat is the value this code writes, then creates or opens the
 * subkey with full access and writes the format, engine version, process id and time.
 */
#include "engine/MonikerState.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "common/registry/RegistryStore.h"
#include "common/platform/Win32Errors.h"

namespace SaviEngine {

namespace {

constexpr DWORD kStateFormat = 1;

// Owns an open key.
struct KeyHolder {
  HKEY key = nullptr;
  ~KeyHolder() {
    if (key) RegCloseKey(key);
  }
};

// Succeeds only for a REG_DWORD of exactly four bytes; any other type or size counts as absent.
bool ReadDword(HKEY key, const wchar_t* name, DWORD& value) {
  DWORD type = 0, size = sizeof value;
  return RegQueryValueEx(key, name, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
         type == REG_DWORD && size == sizeof value;
}

}  // namespace

bool IsValidMoniker(const std::wstring& moniker) {
  // A backslash would turn the subkey path into a nested key; the length counts wchar_t units.
  return !moniker.empty() && moniker.size() <= 64 &&
         std::none_of(moniker.begin(), moniker.end(), [](wchar_t c) { return c < 0x20 || c == L'\\' || c == 0x7F; });
}

HRESULT EnterMonikerState(const std::wstring& moniker, DWORD engineVersion) {
  std::wstring path = std::wstring(kEngineStateKey) + L"\\" + moniker;
  {
    KeyHolder existing;
    // A subkey that does not exist yet is no error. The read handle closes at the end of this
    // block, before the key is reopened for writing.
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &existing.key) == ERROR_SUCCESS) {
      DWORD format = 0;
      if (!ReadDword(existing.key, L"StateFormat", format) || format != kStateFormat)
        return SAVI_E_MONIKER_STATE_INVALID;
    }
  }
  KeyHolder state;
  if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), KEY_ALL_ACCESS, &state.key, nullptr) != ERROR_SUCCESS)
    return S_OK;
  DWORD pid = static_cast<DWORD>(::getpid());
  // Seconds since the epoch, stored as a 64-bit value.
  QWORD now = static_cast<QWORD>(std::time(nullptr));
  RegSetValueEx(state.key, L"StateFormat", REG_DWORD, reinterpret_cast<const BYTE*>(&kStateFormat), sizeof(DWORD));
  RegSetValueEx(state.key, L"EngineVersion", REG_DWORD, reinterpret_cast<const BYTE*>(&engineVersion), sizeof(DWORD));
  RegSetValueEx(state.key, L"ProcessId", REG_DWORD, reinterpret_cast<const BYTE*>(&pid), sizeof(DWORD));
  RegSetValueEx(state.key, L"LastInitialised", REG_QWORD, reinterpret_cast<const BYTE*>(&now), sizeof(QWORD));
  return S_OK;
}

}  // namespace SaviEngine
