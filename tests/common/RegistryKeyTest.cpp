/*
 * Tests CRegistryKey and the Win32-style registry functions it is built on. The fixture creates
 * the product key before each test. SetRaw and SetString write values through RegOpenKeyEx and
 * RegSetValueEx directly, so a test can store types and byte counts the class would not. Failure
 * runs an operation that must throw CRegKeyException and hands back the exception. Class errors
 * read "Failed to <operation> '<name>', <code> - <system text>". The RegistryStore tests go
 * beneath the class: a missing or damaged database, a store that follows the current TempRoot, and
 * the byte-count contract of RegQueryValueEx.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "common/registry/RegKeyException.h"
#include "common/registry/RegistryKey.h"
#include "common/platform/Win32Errors.h"
#include "support/TempRoot.h"

using namespace PalderSoftware;

namespace {

const std::wstring kProductKey = L"SOFTWARE\\Quarrix\\Vexgard";

class RegistryKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CRegistryKey key;
    key.Create(HKEY_LOCAL_MACHINE, kProductKey, KEY_ALL_ACCESS);
  }
  void SetRaw(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kProductKey.c_str(), 0, KEY_ALL_ACCESS, &key), 0);
    ASSERT_EQ(RegSetValueEx(key, name, type, static_cast<const BYTE*>(data), bytes), 0);
    RegCloseKey(key);
  }
  void SetString(const wchar_t* name, DWORD type, const std::wstring& text) {
    // The byte count includes the terminator: "abc" is stored as (3 + 1) * sizeof(wchar_t) bytes.
    SetRaw(name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  // Runs an operation that must throw and returns the exception.
  template <typename F>
  CRegKeyException Failure(F operation) {
    try {
      operation();
    } catch (const CRegKeyException& e) {
      return e;
    }
    // This is reached only if nothing threw. The exception returned has code 0 and an empty
    // message, so the caller's checks fail as well.
    ADD_FAILURE() << "expected CRegKeyException";
    return CRegKeyException(0, "");
  }

  VexgardTest::TempRoot m_root;
};

TEST_F(RegistryKeyTest, ExceptionTextsNameTheOperationCodeAndDescription) {
  CRegistryKey key;
  key.Open(HKEY_LOCAL_MACHINE, kProductKey, KEY_READ | KEY_WRITE);
  SetString(L"Text", REG_SZ, L"abc");

  struct Case {
    const char* what;
    std::function<void()> operation;
    DWORD code;
    const char* text;
  };
  // The rows that use key share the one handle opened above. The NUL rows show the message quoting
  // a name or path only up to the NUL.
  const Case cases[] = {
      {"open missing key", [] { CRegistryKey k; k.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nope", KEY_READ); }, 2,
       "Failed to open key 'SOFTWARE\\Nope', 2 - The system cannot find the file specified."},
      {"dword of a string", [&] { DWORD v; key.QueryDword(L"Text", v, 0); }, 13,
       "Failed to query value 'Text', 13 - The data is invalid."},
      {"required string missing", [&] { std::wstring s; key.QueryString(L"LogMask", s); }, 2,
       "Failed to query value 'LogMask', 2 - The system cannot find the file specified."},
      {"bool missing", [&] { bool b; key.QueryBool(L"Absent", b); }, 2,
       "Failed to query value 'Absent', 2 - The system cannot find the file specified."},
      {"delete missing value that must exist", [&] { key.DeleteValue(L"Gone", true); }, 2,
       "Failed to delete value 'Gone', 2 - The system cannot find the file specified."},
      {"delete missing subkey", [&] { key.DeleteSubKey(L"NoSuchKey"); }, 2,
       "Failed to delete sub key 'NoSuchKey', 2 - The system cannot find the file specified."},
      // A NUL would cut a text, a name or a path short: refused, never stored cut.
      {"text with a NUL", [&] { key.SetString(L"Text", std::wstring(L"c\0orrupt", 8)); }, 87,
       "Failed to set value 'Text', 87 - The parameter is incorrect."},
      {"name with a NUL", [&] { key.SetDword(std::wstring(L"Mask\0x", 6), 1); }, 87,
       "Failed to set value 'Mask', 87 - The parameter is incorrect."},
      {"path with a NUL",
       [] { CRegistryKey k; k.Create(HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\A\0B", 12), KEY_ALL_ACCESS); }, 87,
       "Failed to create key 'SOFTWARE\\A', 87 - The parameter is incorrect."},
  };
  for (const auto& c : cases) {
    CRegKeyException e = Failure(c.operation);
    EXPECT_EQ(e.Code(), c.code) << c.what;
    EXPECT_EQ(e.Message(), c.text) << c.what;
  }
}

TEST_F(RegistryKeyTest, ReadOnlyKeyRefusesWrites) {
  CRegistryKey key;
  key.Open(HKEY_LOCAL_MACHINE, kProductKey, KEY_READ);
  // The key was opened with KEY_READ only, so the write fails with 5, access denied.
  CRegKeyException e = Failure([&] { key.SetDword(L"LogMask", 1); });
  EXPECT_EQ(e.Code(), 5u);
  EXPECT_EQ(e.Message(), "Failed to set value 'LogMask', 5 - Access is denied.");
  // Even a quiet delete of the absent LogMask is refused with 5, because the access check comes
  // before the missing-value case.
  EXPECT_EQ(Failure([&] { key.DeleteValue(L"LogMask", false); }).Code(), 5u);
}

TEST_F(RegistryKeyTest, StringQueriesFollowTheBufferContract) {
  CRegistryKey key;
  key.Open(HKEY_LOCAL_MACHINE, kProductKey, KEY_ALL_ACCESS);
  // The last character differs, so a read cut short would show.
  std::wstring longText(300, L'x');
  longText[299] = L'y';
  key.SetString(L"Long", longText);
  SetString(L"Expand", REG_EXPAND_SZ, L"%TEMP%\\Vexgard");
  SetRaw(L"Short", REG_SZ, L"ab", 2 * sizeof(wchar_t));  // stored without its terminator

  std::wstring out;
  key.QueryString(L"Long", out);  // through the retry after "more data"
  EXPECT_EQ(out, longText);
  // A REG_EXPAND_SZ value is returned as stored, and %TEMP% is not expanded.
  key.QueryString(L"Expand", out);
  EXPECT_EQ(out, L"%TEMP%\\Vexgard");
  key.QueryString(L"Short", out);
  EXPECT_EQ(out, L"ab");

  // A missing value returns false and puts the default in out; an empty default clears out.
  EXPECT_FALSE(key.QueryString(L"Absent", out, L"fallback"));
  EXPECT_EQ(out, L"fallback");
  EXPECT_FALSE(key.QueryString(L"Absent", out, L""));
  EXPECT_EQ(out, L"");
  // Value names are case-insensitive: "long" finds "Long".
  EXPECT_TRUE(key.QueryString(L"long", out, L"fallback"));
  EXPECT_EQ(out, longText);
}

TEST_F(RegistryKeyTest, DwordsBoolsAndDeletes) {
  CRegistryKey key;
  key.Open(HKEY_LOCAL_MACHINE, kProductKey, KEY_ALL_ACCESS);
  DWORD value = 0;
  // The default comes back untouched, even a value near the top of the DWORD range.
  EXPECT_FALSE(key.QueryDword(L"LogMask", value, 0xFFFFFFFE));
  EXPECT_EQ(value, 0xFFFFFFFEu);
  key.SetDword(L"LogMask", 7);
  EXPECT_TRUE(key.QueryDword(L"LOGMASK", value, 0));
  EXPECT_EQ(value, 7u);

  bool flag = false;
  // Any nonzero DWORD reads as true.
  key.SetDword(L"Flag", 2);
  key.QueryBool(L"Flag", flag);
  EXPECT_TRUE(flag);
  DWORD zero = 0;
  SetRaw(L"Binary", REG_BINARY, &zero, 4);  // the type is not looked at
  flag = true;
  key.QueryBool(L"Binary", flag);
  // Four zero bytes of REG_BINARY read as false.
  EXPECT_FALSE(flag);

  key.DeleteValue(L"LogMask", true);
  key.DeleteValue(L"LogMask", false);  // already gone: quiet
  // After the delete, the default 3 comes back with false.
  EXPECT_FALSE(key.QueryDword(L"LogMask", value, 3));
}

TEST_F(RegistryKeyTest, KeysAreCaseInsensitiveAndCasePreserving) {
  {
    CRegistryKey key;
    // These segments match the fixture's key whatever their case, so Sub is created beneath it.
    key.Create(HKEY_LOCAL_MACHINE, L"software\\QUARRIX\\vexgard\\Sub", KEY_ALL_ACCESS);
    key.SetString(L"MiXed", L"v");
  }
  HKEY root = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quarrix\\Vexgard", 0, KEY_READ, &root), 0);
  wchar_t name[256];
  DWORD chars = 256;
  // Index 0 is "Sub" and index 1 is past the end, so exactly one subkey exists.
  ASSERT_EQ(RegEnumKeyEx(root, 0, name, &chars), 0);
  EXPECT_EQ(std::wstring(name), L"Sub");
  chars = 256;
  EXPECT_EQ(RegEnumKeyEx(root, 1, name, &chars), static_cast<LONG>(ERROR_NO_MORE_ITEMS));
  chars = 2;  // too small for "Sub" and its terminator
  EXPECT_EQ(RegEnumKeyEx(root, 0, name, &chars), static_cast<LONG>(ERROR_MORE_DATA));
  RegCloseKey(root);

  HKEY sub = nullptr;
  // The key is opened through "sub", and the value name keeps the spelling "MiXed" it was set
  // with.
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quarrix\\Vexgard\\sub", 0, KEY_READ, &sub), 0);
  chars = 256;
  DWORD type = 0;
  ASSERT_EQ(RegEnumValue(sub, 0, name, &chars, &type, nullptr, nullptr), 0);
  EXPECT_EQ(std::wstring(name), L"MiXed");
  EXPECT_EQ(type, REG_SZ);
  RegCloseKey(sub);
}

TEST_F(RegistryKeyTest, KeysWithSubkeysAreNotDeletedAndDeletedKeysAreNoticed) {
  CRegistryKey child;
  child.Create(HKEY_LOCAL_MACHINE, kProductKey + L"\\Child", KEY_ALL_ACCESS);
  child.SetDword(L"x", 1);
  CRegistryKey parent;
  parent.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quarrix", KEY_ALL_ACCESS);
  // The product key still has Child beneath it, so deleting it is refused with 5.
  CRegKeyException e = Failure([&] { parent.DeleteSubKey(L"Vexgard"); });
  EXPECT_EQ(e.Code(), 5u);

  CRegistryKey open;
  open.Open(HKEY_LOCAL_MACHINE, kProductKey, KEY_ALL_ACCESS);
  // Deleting Child through a second handle leaves the first one dead: both a read and a write
  // through it fail with ERROR_KEY_DELETED.
  open.DeleteSubKey(L"Child");
  std::wstring out;
  EXPECT_EQ(Failure([&] { DWORD v; child.QueryDword(L"x", v, 0); }).Code(), ERROR_KEY_DELETED);
  EXPECT_EQ(Failure([&] { child.SetDword(L"y", 1); }).Code(), ERROR_KEY_DELETED);
}

TEST(RegistryStore, MissingDatabaseReadsAsMissingKeys) {
  VexgardTest::TempRoot root;
  HKEY key = nullptr;
  // A fresh TempRoot has no database, so open and delete both answer ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &key), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, L"SOFTWARE"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  struct stat st;
  EXPECT_NE(::stat((root / "var/lib/vexgard/registry.db").c_str(), &st), 0) << "a read must not create the file";
}

TEST(RegistryStore, DamagedDatabaseAnswersBadDb) {
  VexgardTest::TempRoot root;
  // 4096 identical bytes make no valid database. Open and create both answer ERROR_BADDB, 1009,
  // and the class's message carries its text.
  VexgardTest::WriteFile(root / "var/lib/vexgard/registry.db", std::string(4096, '\x5A'));
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &key), static_cast<LONG>(ERROR_BADDB));
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE", KEY_ALL_ACCESS, &key, nullptr),
            static_cast<LONG>(ERROR_BADDB));
  try {
    CRegistryKey k;
    k.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quarrix\\Vexgard", KEY_READ);
    FAIL();
  } catch (const CRegKeyException& e) {
    EXPECT_EQ(e.Message(),
              "Failed to open key 'SOFTWARE\\Quarrix\\Vexgard', 1009 - The configuration registry database is corrupt.");
  }
  EXPECT_EQ(VexgardTest::ReadFile(root / "var/lib/vexgard/registry.db"), std::string(4096, '\x5A'))
      << "a damaged file is left as it is";
}

TEST(RegistryStore, FollowsTheMachineRoot) {
  VexgardTest::TempRoot first;
  {
    CRegistryKey k;
    k.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\A", KEY_ALL_ACCESS);
  }
  {
    // While second exists, the lookup goes to its empty store. Once it is destroyed, the key made
    // under first is found again.
    VexgardTest::TempRoot second;
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\A", 0, KEY_READ, &key), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  }
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\A", 0, KEY_READ, &key), 0);
  RegCloseKey(key);
}

TEST(RegistryStore, BufferContractAndTypes) {
  VexgardTest::TempRoot root;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\T", KEY_ALL_ACCESS, &key, nullptr), 0);
  QWORD big = 0x1122334455667788ull;
  ASSERT_EQ(RegSetValueEx(key, L"Q", REG_QWORD, reinterpret_cast<const BYTE*>(&big), 8), 0);
  const wchar_t multi[] = L"one\0two\0";
  ASSERT_EQ(RegSetValueEx(key, L"M", REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi), 0);

  DWORD type = 0, bytes = 0;
  // A null data pointer asks for type and size only.
  ASSERT_EQ(RegQueryValueEx(key, L"Q", &type, nullptr, &bytes), 0);
  EXPECT_EQ(type, REG_QWORD);
  EXPECT_EQ(bytes, 8u);
  BYTE small[4];
  bytes = sizeof small;
  // A 4-byte buffer gets ERROR_MORE_DATA, with bytes set to the 8 needed.
  EXPECT_EQ(RegQueryValueEx(key, L"Q", &type, small, &bytes), static_cast<LONG>(ERROR_MORE_DATA));
  EXPECT_EQ(bytes, 8u);
  QWORD back = 0;
  bytes = 8;
  ASSERT_EQ(RegQueryValueEx(key, L"Q", &type, reinterpret_cast<BYTE*>(&back), &bytes), 0);
  EXPECT_EQ(back, big);

  wchar_t out[16] = {};
  bytes = sizeof out;
  // sizeof multi counts 3 + 1 + 3 + 1 characters plus the array's own terminator, 9 in all. The
  // read returns the same count and all nine characters.
  ASSERT_EQ(RegQueryValueEx(key, L"M", &type, reinterpret_cast<BYTE*>(out), &bytes), 0);
  EXPECT_EQ(type, REG_MULTI_SZ);
  EXPECT_EQ(bytes, sizeof multi);
  EXPECT_EQ(std::wstring(out, 9), std::wstring(multi, 9));
  RegCloseKey(key);
}

}  // namespace
