#pragma once
// Vexscan's host interface: what a gateway includes to load Vexscan.so and
// drive its scanner objects. This header stands on its own (it needs only the
// C and C++ standard headers below); docs/SCANNER.md explains the calling
// order, the threading rules, the result codes and the virtual-table layout.
//
// Load the library with dlopen, look up one of the two factories with dlsym
// and call it with the interface version it expects:
//
//   CreateScannerInterface(0x10000)    -> a basic scanner
//   CreateScannerExInterface(0x20000)  -> an extended scanner (IScannerEx)
//
// Both hand out the object's IScanner part with one reference; end its life
// with Release. dynamic_cast<IScannerEx*> on that pointer succeeds only for an
// extended scanner.
//
// The host-facing names (CScannerString, ScannerInfo, ScannerHostConfig,
// IScannerLogger, IScannerLegacy, IScanner, IScannerEx) stand at global
// scope, as gateways declare them; the same names are also reachable as
// Vexscan::NAME. The plug-in exports the type information of the three
// scanner interfaces, so a host that declares them itself can cast.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace Vexscan {

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};

inline constexpr std::uint32_t kScannerInterfaceVersion = 0x10000;
inline constexpr std::uint32_t kScannerExInterfaceVersion = 0x20000;
// The logger version a scanner accepts at least.
inline constexpr std::uint32_t kLoggerVersion = 0x10000;

// The scanner interfaces are shared with the host across the library
// boundary, type information included.
#define VEXSCAN_INTERFACE __attribute__((visibility("default")))

struct VEXSCAN_INTERFACE IUnknown {
  virtual HRESULT QueryInterface(const GUID& iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};

}  // namespace Vexscan

// Text handed from the scanner to the host. The text is NUL-terminated,
// allocated with malloc and freed with free: by the destructor, and by every
// assignment (unless it assigns the very text already held). Wide text is
// stored as UTF-8; a wide character that has no UTF-8 form becomes '?'.
class CScannerString {
 public:
  CScannerString() = default;
  explicit CScannerString(const char* text) { Assign(text); }
  CScannerString(const CScannerString&) = delete;
  CScannerString& operator=(const CScannerString&) = delete;
  virtual ~CScannerString() { std::free(m_text); }

  CScannerString& operator=(const char* text) { Assign(text); return *this; }
  CScannerString& operator=(const wchar_t* text) { AssignWide(text); return *this; }

  // The text, or null when none was assigned.
  const char* Get() const { return m_text; }
  const char* c_str() const { return m_text ? m_text : ""; }

  void Assign(const char* text) {
    if (text == m_text) return;
    std::free(m_text);
    m_text = nullptr;
    if (!text) return;
    std::size_t size = std::strlen(text) + 1;
    m_text = static_cast<char*>(std::malloc(size));
    if (m_text) std::memcpy(m_text, text, size);
  }

  void AssignWide(const wchar_t* text) {
    std::free(m_text);
    m_text = nullptr;
    if (!text) return;
    std::size_t length = std::wcslen(text);
    char* out = static_cast<char*>(std::malloc(length * 4 + 1));
    if (!out) return;
    std::size_t n = 0;
    for (std::size_t i = 0; i < length; ++i) {
      std::uint32_t c = static_cast<std::uint32_t>(text[i]);
      if (c < 0x80) {
        out[n++] = static_cast<char>(c);
      } else if (c < 0x800) {
        out[n++] = static_cast<char>(0xC0 | (c >> 6));
        out[n++] = static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000 && (c < 0xD800 || c > 0xDFFF)) {
        out[n++] = static_cast<char>(0xE0 | (c >> 12));
        out[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[n++] = static_cast<char>(0x80 | (c & 0x3F));
      } else if (c >= 0x10000 && c <= 0x10FFFF) {
        out[n++] = static_cast<char>(0xF0 | (c >> 18));
        out[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[n++] = static_cast<char>(0x80 | (c & 0x3F));
      } else {
        out[n++] = '?';
      }
    }
    out[n] = '\0';
    m_text = out;
  }

 private:
  char* m_text = nullptr;
};

// What Initialise tells the host; owned by the host. Fields in this order.
struct ScannerInfo {
  CScannerString productName;      // "Vexgard"
  CScannerString vendorName;       // "Sophos Plc"
  CScannerString vendorWebAddress;
  bool started = false;            // set at the start of every Initialise
  bool reserved = false;           // always false
  CScannerString reservedText;     // always empty
  bool installPathKnown = false;
  CScannerString installPath;
  CScannerString engineVersion;    // "major.minor"
  CScannerString virusDataVersion;
  bool initialised = false;        // set once the install folder is known
};

// The host's configuration record. The scanner receives it and reads nothing
// of it; its layout belongs to the host.
struct ScannerHostConfig {
  std::uint32_t size = sizeof(ScannerHostConfig);
  void* hostData = nullptr;
};

// The host's logging sink. Levels: 0 step-by-step detail, 1 progress and
// most failures, 2 the failure to make a temporary copy. The format is
// printf-style; wide texts come as %ls.
class IScannerLogger {
 public:
  virtual std::uint32_t GetVersion() = 0;
  virtual void Log(std::int32_t level, const char* format, ...) = 0;

 protected:
  ~IScannerLogger() = default;
};

class VEXSCAN_INTERFACE IScannerLegacy : public Vexscan::IUnknown {
 public:
  // 0 ready, 1 the product is not installed, -1 failure (errorText says why).
  virtual std::int32_t Initialise(ScannerHostConfig* config, ScannerInfo* info, CScannerString* errorText) = 0;
  // 0 clean, 1 virus (virusName), 2 encrypted, 3 corrupt, 4 clean but the
  // virus data is old, -1 not scanned (message says why).
  virtual std::int32_t ScanFile(const char* fileName, CScannerString* virusName, CScannerString* message) = 0;
  // 0 disinfected and replaced, 1 unchanged, -1 failure.
  virtual std::int32_t ScanAndCleanFile(const char* fileName, CScannerString* message) = 0;
  // Unloads the engine; always 0.
  virtual std::int32_t Terminate() = 0;
  virtual ~IScannerLegacy() = default;
};

class VEXSCAN_INTERFACE IScanner : public IScannerLegacy {
 public:
  virtual std::uint32_t GetInterfaceVersion() = 0;
  virtual bool SetLogger(IScannerLogger* logger) = 0;
};

class VEXSCAN_INTERFACE IScannerEx : public virtual IScanner {
 public:
  // Selector 0 asks for sandbox reports; selector 1 copies the last report
  // into buffer (0 done, 2 buffer too small; *length is the size needed,
  // NUL included); any other selector answers 1.
  virtual std::int32_t SandboxRequest(std::uint32_t selector, std::uintptr_t word1, std::uintptr_t word2,
                                      std::uint8_t* buffer, std::uint32_t bufferSize, std::uint32_t* length) = 0;
};

namespace Vexscan {
using ::CScannerString;
using ::IScanner;
using ::IScannerEx;
using ::IScannerLegacy;
using ::IScannerLogger;
using ::ScannerHostConfig;
using ::ScannerInfo;
}  // namespace Vexscan

extern "C" {
// Null unless version is Vexscan::kScannerInterfaceVersion.
IScanner* CreateScannerInterface(std::int32_t version);
// Null unless version is Vexscan::kScannerExInterfaceVersion.
IScanner* CreateScannerExInterface(std::int32_t version);
}

using CreateScannerInterfaceFn = IScanner* (*)(std::int32_t);
