/*
 * Implements vexreg's query, add and delete commands on the HKEY_LOCAL_MACHINE hive through a
 * registry API with Windows names. RunRegCommand picks the command from the first argument. Each
 * command turns KEY into a hive-relative path with KeyPath, opens or creates it with CRegistryKey,
 * and passes result codes to CRegKeyException::Raise. Usage problems raise CUsageError and give
 * status 2; other ExceptionBase errors give status 1.
 */
#include "tools/vexreg/RegCommand.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <ostream>
#include <vector>

#include "common/base/ExceptionBase.h"
#include "common/registry/RegistryKey.h"
#include "common/registry/RegKeyException.h"
#include "common/text/StringConversion.h"
#include "common/text/StringFormat.h"
#include "common/platform/Win32Errors.h"
#include "common/base/UsageError.h"

using namespace PalderSoftware;

namespace {

const char* const kUsage =
    "Usage:\n"
    "  vexreg query KEY [VALUE]            print the values and subkeys of KEY, or one value\n"
    "  vexreg add KEY VALUE TYPE DATA      create KEY if needed and set VALUE\n"
    "  vexreg delete KEY [VALUE]           delete VALUE, or KEY when it has no subkeys\n"
    "  vexreg --help                       show this text\n"
    "\n"
    "KEY starts with HKLM\\ or HKEY_LOCAL_MACHINE\\, for example\n"
    "  HKLM\\SOFTWARE\\Quarrix\\Vexgard\n"
    "TYPE is REG_SZ, REG_EXPAND_SZ or REG_DWORD. DWORD data is decimal, or hex with 0x.\n"
    "Values are printed as name, type and data; DWORDs in hex.\n"
    "\n"
    "The registry is the file var/lib/vexgard/registry.db under the machine root: the\n"
    "folder named by VEXGARD_ROOT when it is set, / otherwise.\n";


// Matches on an upper-cased copy, so case does not matter, but the returned path keeps the user's
// case. "hklm" alone gives the empty path, meaning the hive root, and "HKLM\Software\X" gives
// "Software\X". A prefix must be followed by a backslash, so "HKLMX" is rejected.
std::wstring KeyPath(const std::string& key) {
  std::wstring wide = WideFromNarrow(key);
  std::wstring upper = wide;
  for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  for (const std::wstring prefix : {L"HKEY_LOCAL_MACHINE", L"HKLM"}) {
    if (upper == prefix) return L"";
    if (upper.rfind(prefix + L"\\", 0) == 0) return wide.substr(prefix.size() + 1);
  }
  throw CUsageError("KEY must start with HKLM\\ or HKEY_LOCAL_MACHINE\\: " + key);
}

// The inverse of KeyPath for output: the hive is always spelled out, so "hklm\A" prints as
// HKEY_LOCAL_MACHINE\A.
std::string DisplayKey(const std::wstring& path) {
  std::string display = "HKEY_LOCAL_MACHINE";
  if (!path.empty()) display.append("\\").append(NarrowFromWide(path));
  return display;
}

const char* TypeName(DWORD type) {
  switch (type) {
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return "REG_NONE";
  }
}

// String types are read as wchar_t units, dropping any odd trailing bytes. Trailing zeros are
// removed, and inner zeros, which separate REG_MULTI_SZ items, print as \0: items "a" and "b"
// print as a\0b. DWORD and QWORD print in hex only when the size matches; any other data,
// including a wrong-sized number, falls through to uppercase hex bytes.
std::string FormatData(DWORD type, const std::vector<BYTE>& data) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_MULTI_SZ: {
      std::wstring units(data.size() / sizeof(wchar_t), L'\0');
      if (!units.empty()) std::memcpy(units.data(), data.data(), units.size() * sizeof(wchar_t));
      while (!units.empty() && units.back() == L'\0') units.pop_back();
      std::string out;
      for (wchar_t c : units) out += c == L'\0' ? std::string("\\0") : NarrowFromWide(std::wstring(1, c));
      return out;
    }
    case REG_DWORD:
      if (data.size() == 4) {
        DWORD v;
        std::memcpy(&v, data.data(), 4);
        return FormatString("0x%x", static_cast<unsigned>(v));
      }
      break;
    case REG_QWORD:
      if (data.size() == 8) {
        QWORD v;
        std::memcpy(&v, data.data(), 8);
        return FormatString("0x%llx", static_cast<unsigned long long>(v));
      }
      break;
    default: break;
  }
  std::string out;
  for (BYTE b : data) out += FormatString("%02X", b);
  return out;
}

void PrintValue(std::ostream& out, const std::wstring& name, DWORD type, const std::vector<BYTE>& data) {
  out << "    " << (name.empty() ? std::string("(Default)") : NarrowFromWide(name)) << "    " << TypeName(type)
      << "    " << FormatData(type, data) << "\n";
}

// Reads one value, growing the buffer as the registry asks.
LONG ReadValue(HKEY key, const std::wstring& name, DWORD& type, std::vector<BYTE>& data) {
  // The first call only asks for the size. Each retry uses the size the registry last reported, so
  // a value that grew between calls is read again rather than cut short. The buffer is then
  // trimmed to the bytes actually returned. If the first query fails, its code is returned and
  // data is left untouched.
  DWORD bytes = 0;
  LONG rc = RegQueryValueEx(key, name.c_str(), &type, nullptr, &bytes);
  while (rc == ERROR_SUCCESS) {
    data.assign(bytes, 0);
    DWORD size = bytes;
    rc = RegQueryValueEx(key, name.c_str(), &type, data.data(), &size);
    if (rc == ERROR_MORE_DATA) {
      bytes = size;
      rc = ERROR_SUCCESS;
      continue;
    }
    data.resize(size);
    break;
  }
  return rc;
}

int Query(const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() < 2 || args.size() > 3) throw CUsageError("query takes KEY and an optional VALUE");
  std::wstring path = KeyPath(args[1]);
  CRegistryKey key;
  key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ);
  // Output starts with a blank line and the full key name, followed by the indented values.
  out << "\n" << DisplayKey(path) << "\n";
  if (args.size() == 3) {
    std::wstring name = WideFromNarrow(args[2]);
    DWORD type = 0;
    std::vector<BYTE> data;
    LONG rc = ReadValue(key.Handle(), name, type, data);
    CRegKeyException::Raise(static_cast<DWORD>(rc), L"Failed to query value '%ls'", name.c_str());
    PrintValue(out, name, type, data);
    out << "\n";
    return 0;
  }
  // Values are listed by index until ERROR_NO_MORE_ITEMS. chars is reset each round because the
  // call overwrites it, and the type it returns is read again by ReadValue.
  for (DWORD index = 0;; ++index) {
    wchar_t name[16384];
    DWORD chars = 16384;
    DWORD type = 0;
    LONG rc = RegEnumValue(key.Handle(), index, name, &chars, &type, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    CRegKeyException::Raise(static_cast<DWORD>(rc), L"Failed to enumerate values of '%ls'", path.c_str());
    std::vector<BYTE> data;
    rc = ReadValue(key.Handle(), name, type, data);
    CRegKeyException::Raise(static_cast<DWORD>(rc), L"Failed to query value '%ls'", name);
    PrintValue(out, name, type, data);
  }
  out << "\n";
  // Subkeys are listed the same way, each printed as a full path built from KEY; at the hive root
  // the name stands alone.
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD chars = 256;
    LONG rc = RegEnumKeyEx(key.Handle(), index, name, &chars);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    CRegKeyException::Raise(static_cast<DWORD>(rc), L"Failed to enumerate subkeys of '%ls'", path.c_str());
    out << DisplayKey(path.empty() ? std::wstring(name) : path + L"\\" + name) << "\n";
  }
  return 0;
}

DWORD ParseDword(const std::string& text) {
  // Signs and a leading space are rejected up front, because strtoull accepts them and would wrap
  // a minus. Hex is used only when something follows 0x, so "0x" alone is read as decimal and
  // fails on the x. "4294967295" and "0xffffffff" pass; "4294967296" fails the range check.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') throw CUsageError("DWORD data must be a number: " + text);
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  if (errno != 0 || !end || *end != '\0' || value > 0xFFFFFFFFull)
    throw CUsageError("DWORD data must be a number from 0 to 4294967295 (or 0x0 to 0xffffffff): " + text);
  return static_cast<DWORD>(value);
}

// DATA is checked before the key is created, so bad input does not leave a new empty key behind.
int Add(const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() != 5) throw CUsageError("add takes KEY VALUE TYPE DATA");
  std::wstring path = KeyPath(args[1]);
  std::wstring name = WideFromNarrow(args[2]);
  const std::string& type = args[3];
  LONG rc;
  CRegistryKey key;
  if (type == "REG_DWORD") {
    DWORD value = ParseDword(args[4]);
    key.Create(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS);
    rc = RegSetValueEx(key.Handle(), name.c_str(), REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  } else if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
    std::wstring text = WideFromNarrow(args[4]);
    // Text equal to the conversion-error marker is taken as a failed conversion in the current
    // locale.
    if (text == WideFromNarrow(kMbToUnicodeError)) throw CUsageError("DATA is not valid text in this locale");
    key.Create(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS);
    rc = RegSetValueEx(key.Handle(), name.c_str(), type == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ,
                       reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  } else {
    throw CUsageError("TYPE must be REG_SZ, REG_EXPAND_SZ or REG_DWORD: " + type);
  }
  CRegKeyException::Raise(static_cast<DWORD>(rc), L"Failed to set value '%ls'", name.c_str());
  out << "The operation completed successfully.\n";
  return 0;
}

int Delete(const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() < 2 || args.size() > 3) throw CUsageError("delete takes KEY and an optional VALUE");
  std::wstring path = KeyPath(args[1]);
  if (args.size() == 3) {
    CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS);
    key.DeleteValue(WideFromNarrow(args[2]), true);
  } else {
    // An empty path would mean the hive itself. Other keys are deleted through the hive root,
    // using their hive-relative path.
    if (path.empty()) throw CUsageError("the hive itself cannot be deleted");
    CRegistryKey root;
    root.Open(HKEY_LOCAL_MACHINE, L"", KEY_ALL_ACCESS);
    root.DeleteSubKey(path);
  }
  out << "The operation completed successfully.\n";
  return 0;
}

}  // namespace

int RunRegCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kUsage;
    return 2;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    out << kUsage;
    return 0;
  }
  try {
    if (args[0] == "query") return Query(args, out);
    if (args[0] == "add") return Add(args, out);
    if (args[0] == "delete") return Delete(args, out);
    // An unknown command throws CUsageError, so it gets the same hint as the other usage errors.
    throw CUsageError("unknown command: " + args[0]);
  } catch (const CUsageError& e) {
    err << "vexreg: " << e.Message() << "\nTry 'vexreg --help'.\n";
    return 2;
  } catch (const ExceptionBase& e) {
    err << "vexreg: " << e.Message() << "\n";
    return 1;
  }
}
