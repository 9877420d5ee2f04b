/*
 * Owns at most one handle from dlopen. Moves transfer the handle and leave the source empty. Load
 * unloads whatever was held before opening a new library, and the destructor unloads too. Each
 * failure records readable text in m_lastError and a Win32 code through SetLastError.
 */
#include "common/platform/DynamicLibrary.h"

#include <dlfcn.h>

#include <utility>

#include "common/text/StringConversion.h"
#include "common/platform/Win32Errors.h"

namespace PalderSoftware {
namespace {

std::string TakeLoaderError(const char* fallback) {
  const char* text = ::dlerror();
  // dlerror returns null when nothing failed since its last call, so the fallback text stands in.
  return text ? std::string(text) : std::string(fallback);
}

}  // namespace

CDynamicLibrary::~CDynamicLibrary() { Unload(); }

CDynamicLibrary::CDynamicLibrary(CDynamicLibrary&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_lastError(std::move(other.m_lastError)) {}

CDynamicLibrary& CDynamicLibrary::operator=(CDynamicLibrary&& other) noexcept {
  // Without this self-move check, Unload would close the handle that is about to be kept.
  if (this != &other) {
    Unload();
    m_handle = std::exchange(other.m_handle, nullptr);
    m_lastError = std::move(other.m_lastError);
  }
  return *this;
}

bool CDynamicLibrary::Load(const std::string& fullPath) {
  Unload();
  // An absolute path stops dlopen from searching the library directories, and an embedded NUL
  // would make c_str name a shorter path.
  if (fullPath.empty() || fullPath.front() != '/' || fullPath.find('\0') != std::string::npos) {
    // The message shows the path only up to the first NUL; with no NUL, find gives npos and substr
    // keeps it all.
    m_lastError = "Not an absolute library path: " + fullPath.substr(0, fullPath.find('\0'));
    SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
  }
  // RTLD_NOW resolves every symbol during load, so unresolved ones fail here. RTLD_LOCAL keeps
  // this library's symbols from resolving libraries loaded later.
  m_handle = ::dlopen(fullPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m_handle) {
    m_lastError = TakeLoaderError("dlopen failed");
    SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
  }
  m_lastError.clear();
  return true;
}

bool CDynamicLibrary::Load(const std::wstring& fullPath) {
  std::string utf8;
  if (!TryWideToUtf8(fullPath, utf8)) {
    Unload();
    m_lastError = "Library path has no UTF-8 form";
    SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
  }
  return Load(utf8);
}

void* CDynamicLibrary::Symbol(const char* name) {
  if (!m_handle) {
    m_lastError = "No library loaded";
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  ::dlerror();  // clear an earlier text, so the one after dlsym is ours
  void* address = ::dlsym(m_handle, name);
  // dlsym can return null for a symbol that exists; dlerror is then empty and the fallback text is
  // recorded.
  if (!address) {
    m_lastError = TakeLoaderError("Symbol has a null address");
    SetLastError(ERROR_PROC_NOT_FOUND);
  }
  return address;
}

void CDynamicLibrary::Unload() {
  if (m_handle) ::dlclose(m_handle);
  // Clearing the handle makes a second Unload, or the destructor after an Unload, do nothing.
  m_handle = nullptr;
}

}  // namespace PalderSoftware
