#pragma once
// A minimal COM-style binary interface: GUIDs, HRESULTs, IUnknown and
// IClassFactory as pure interfaces whose operation positions are exactly their
// declaration order, a reference-holding smart pointer, per-thread error
// information and the exception thrown for a failed HRESULT.
#include <optional>
#include <string>

#include "common/base/Win32Types.h"

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
  bool operator==(const GUID&) const = default;
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

namespace PalderSoftware {
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::string GuidToString(const GUID& guid);
// Parses the text form, with or without braces; nothing when it is malformed.
std::optional<GUID> GuidFromString(const std::string& text);
}  // namespace PalderSoftware

constexpr HRESULT MakeHResult(DWORD value) { return static_cast<HRESULT>(value); }
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001);
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002);
constexpr HRESULT E_POINTER = MakeHResult(0x80004003);
constexpr HRESULT E_ABORT = MakeHResult(0x80004004);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005);
constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005);
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000E);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154);
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHResult(0x80020005);
constexpr HRESULT DISP_E_BADVARTYPE = MakeHResult(0x80020008);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr HRESULT HRESULT_FROM_WIN32(DWORD code) {
  return code == 0 || static_cast<HRESULT>(code) < 0
             ? static_cast<HRESULT>(code)
             : static_cast<HRESULT>((code & 0xFFFFu) | 0x80070000u);
}

constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Position 0 QueryInterface, 1 AddRef, 2 Release.
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};

// Positions 3 CreateInstance, 4 LockServer.
struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;
};

// The engine library's single export.
using DllGetClassObjectFn = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);

constexpr DWORD COINIT_MULTITHREADED = 0;
// COM initialisation has nothing to set up here; it always succeeds.
HRESULT CoInitializeEx(void* reserved, DWORD flags);

namespace PalderSoftware {

// Holds one reference to an interface, released on destruction.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(T* p) : m_p(p) { if (m_p) m_p->AddRef(); }  // NOLINT: implicit by design
  ComPtr(const ComPtr& other) : ComPtr(other.m_p) {}
  ComPtr(ComPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
  ~ComPtr() { Reset(); }
  ComPtr& operator=(ComPtr other) noexcept { std::swap(m_p, other.m_p); return *this; }

  // Takes ownership of a reference the caller already holds.
  static ComPtr Adopt(T* p) { ComPtr c; c.m_p = p; return c; }
  void Reset() { if (m_p) { T* p = m_p; m_p = nullptr; p->Release(); } }
  T* Get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  // For out parameters: releases what is held and hands out the slot.
  T** Put() { Reset(); return &m_p; }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }
  T* Detach() { T* p = m_p; m_p = nullptr; return p; }

 private:
  T* m_p = nullptr;
};

// Per-thread error information, as SetErrorInfo/GetErrorInfo keep it. Taking
// it clears it.
void SetThreadErrorDescription(const std::wstring& description);
std::optional<std::wstring> TakeThreadErrorDescription();
void ClearThreadErrorDescription();

}  // namespace PalderSoftware

// The exception for a failed HRESULT. It takes the thread's error information
// when it is built.
class _com_error {
 public:
  explicit _com_error(HRESULT hr);
  _com_error(HRESULT hr, std::wstring description) : m_hr(hr), m_description(std::move(description)) {}
  HRESULT Error() const { return m_hr; }
  // The description from the error information; empty when there was none.
  const std::wstring& Description() const { return m_description; }
  // The system's text for the code.
  std::string ErrorMessage() const;

 private:
  HRESULT m_hr;
  std::wstring m_description;
};

// Throws _com_error for a failed HRESULT; returns the code otherwise.
HRESULT ThrowIfFailed(HRESULT hr);
