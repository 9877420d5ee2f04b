// A gateway built from the interface description alone: it declares the
// host interfaces itself, at global scope, and includes nothing of ours.
// Usage: ForeignHost PLUGIN. Prints what each kind of object answers; exit
// status 0 when only the extended object is an IScannerEx.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

// Four fields of 4, 2, 2 and 8 bytes give the 16-byte identifier that QueryInterface takes, so
// field order and widths must match the plugin's.
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};

// The three methods take the first three virtual-table slots in declaration order, so reordering
// them would send calls to the wrong plugin function.
struct IUnknown {
  virtual std::int32_t QueryInterface(const GUID& iid, void** object) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;
};

// Only the layout matters here: a table pointer followed by one text pointer, which the destructor
// releases with std::free, so any text stored there must come from the malloc family.
class CScannerString {
 public:
  virtual ~CScannerString() { std::free(m_text); }

 private:
  char* m_text = nullptr;
};

struct ScannerInfo;
struct ScannerHostConfig;

// The protected non-virtual destructor adds no table slots, which leaves GetVersion at slot 0 and
// Log at slot 1, and it keeps callers from deleting a logger through this interface.
class IScannerLogger {
 public:
  virtual std::uint32_t GetVersion() = 0;
  virtual void Log(std::int32_t level, const char* format, ...) = 0;

 protected:
  ~IScannerLogger() = default;
};

// The destructor is declared after Terminate, so its entries follow the four scanner methods in
// the table, and moving it would shift every later slot.
class IScannerLegacy : public IUnknown {
 public:
  virtual std::int32_t Initialise(ScannerHostConfig* config, ScannerInfo* info, CScannerString* errorText) = 0;
  virtual std::int32_t ScanFile(const char* fileName, CScannerString* virusName, CScannerString* message) = 0;
  virtual std::int32_t ScanAndCleanFile(const char* fileName, CScannerString* message) = 0;
  virtual std::int32_t Terminate() = 0;
  virtual ~IScannerLegacy() = default;
};

class IScanner : public IScannerLegacy {
 public:
  virtual std::uint32_t GetInterfaceVersion() = 0;
  virtual bool SetLogger(IScannerLogger* logger) = 0;
};

// Because IScanner is a virtual base, an IScanner pointer reaches IScannerEx only through
// dynamic_cast, which main uses to ask the object itself.
class IScannerEx : public virtual IScanner {
 public:
  virtual std::int32_t SandboxRequest(std::uint32_t selector, std::uintptr_t word1, std::uintptr_t word2,
                                      std::uint8_t* buffer, std::uint32_t bufferSize, std::uint32_t* length) = 0;
};

using CreateFn = IScanner* (*)(std::int32_t);

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // RTLD_NOW resolves every symbol while loading, so an unresolvable plugin fails here with
  // dlerror's text and status 2.
  void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!plugin) {
    std::printf("cannot load: %s\n", dlerror());
    return 2;
  }
  struct Kind {
    const char* name;
    const char* factory;
    std::int32_t version;
    bool extended;
  };
  bool right = true;
  for (const Kind& kind : {Kind{"basic", "CreateScannerInterface", 0x10000, false},
                           Kind{"extended", "CreateScannerExInterface", 0x20000, true}}) {
    // A missing factory symbol leaves create null, and that is handled like a factory that returns
    // no object: either one ends the run with status 2.
    auto create = reinterpret_cast<CreateFn>(dlsym(plugin, kind.factory));
    IScanner* scanner = create ? create(kind.version) : nullptr;
    if (!scanner) {
      std::printf("%s: no object\n", kind.name);
      return 2;
    }
    auto* extended = dynamic_cast<IScannerEx*>(scanner);
    std::printf("%s: version 0x%x, IScannerEx %s", kind.name, scanner->GetInterfaceVersion(),
                extended ? "yes" : "no");
    // Selector 7 is sent with no buffer, zero size and no length pointer, and only its return
    // value is printed.
    if (extended) std::printf(", SandboxRequest(7) %d", extended->SandboxRequest(7, 0, 0, nullptr, 0, nullptr));
    std::printf("\n");
    // For example, basic answering no and extended answering yes keeps right true and the exit
    // status 0; any other answer for either kind makes it 1.
    right = right && (extended != nullptr) == kind.extended;
    // The object came from the plugin's factory, so it goes back through Release instead of being
    // deleted here.
    scanner->Release();
  }
  return right ? 0 : 1;
}
