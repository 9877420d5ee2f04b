#pragma once
// A shared library loaded by its absolute path (RTLD_NOW | RTLD_LOCAL) and
// unloaded when the object goes. Failures answer false or null, keep the
// text of dlerror() in LastError() and set the last error (126 for a module,
// 127 for a symbol). A path that is not absolute is refused, so the loader
// never searches its library path for it.
#include <string>

namespace PalderSoftware {

class CDynamicLibrary {
 public:
  CDynamicLibrary() = default;
  ~CDynamicLibrary();
  CDynamicLibrary(CDynamicLibrary&& other) noexcept;
  CDynamicLibrary& operator=(CDynamicLibrary&& other) noexcept;
  CDynamicLibrary(const CDynamicLibrary&) = delete;
  CDynamicLibrary& operator=(const CDynamicLibrary&) = delete;

  // Unloads what was loaded before.
  bool Load(const std::string& fullPath);
  bool Load(const std::wstring& fullPath);
  // The address of an exported symbol; null when missing (or null itself).
  void* Symbol(const char* name);
  template <typename Function>
  Function Find(const char* name) {
    return reinterpret_cast<Function>(Symbol(name));
  }
  void Unload();
  bool IsLoaded() const { return m_handle != nullptr; }
  const std::string& LastError() const { return m_lastError; }

 private:
  void* m_handle = nullptr;
  std::string m_lastError;
};

}  // namespace PalderSoftware
