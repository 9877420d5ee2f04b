// The virtual-table slots of the host interfaces, measured from the header,
// against the table docs/SCANNER.md gives gateway developers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <regex>
#include <string>

#include "scanner/include/vexscan/ScannerInterface.h"

namespace {

// Itanium C++ ABI: a pointer to a virtual member function holds one plus
// the byte offset of its slot.
template <typename Method>
long Slot(Method method) {
  // The Itanium layout of a member-function pointer: the function word, then the this-adjustment.
  struct {
    std::uintptr_t pointer;
    std::ptrdiff_t adjustment;
  } raw;
  // Fails to compile where the pointer's size differs from these two words.
  static_assert(sizeof method == sizeof raw);
  std::memcpy(&raw, &method, sizeof raw);
  EXPECT_EQ(raw.pointer & 1, 1u) << "not virtual";
  // For example, on a 64-bit target slot 4 sits at byte 32 and is stored as 33, and (33 - 1) / 8
  // gives 4.
  return static_cast<long>((raw.pointer - 1) / sizeof(void*));
}

// Says which destructor ran and whether the memory was freed.
class CProbe : public IScannerEx {
 public:
  // Counters shared by every CProbe and never reset, so the test checks their running totals.
  static inline int destroyed = 0;
  static inline int freed = 0;
  ~CProbe() override { ++destroyed; }
  // The deleting destructor calls this class's operator delete, so freed counts only that path.
  static void operator delete(void* memory) {
    ++freed;
    ::operator delete(memory);
  }
  Vexscan::HRESULT QueryInterface(const Vexscan::GUID&, void**) override { return 0; }
  Vexscan::ULONG AddRef() override { return 1; }
  Vexscan::ULONG Release() override { return 1; }
  std::int32_t Initialise(ScannerHostConfig*, ScannerInfo*, CScannerString*) override { return 0; }
  std::int32_t ScanFile(const char*, CScannerString*, CScannerString*) override { return 0; }
  std::int32_t ScanAndCleanFile(const char*, CScannerString*) override { return 0; }
  std::int32_t Terminate() override { return 0; }
  std::uint32_t GetInterfaceVersion() override { return 0; }
  bool SetLogger(IScannerLogger*) override { return false; }
  std::int32_t SandboxRequest(std::uint32_t, std::uintptr_t, std::uintptr_t, std::uint8_t*, std::uint32_t,
                              std::uint32_t*) override {
    return 0;
  }
};

using Destructor = void (*)(IScanner*);
// Reads the table pointer at the start of the object and returns entry slot as a function that
// takes the object.
Destructor TableEntry(IScanner* object, long slot) {
  void** table = *reinterpret_cast<void***>(object);
  return reinterpret_cast<Destructor>(table[slot]);
}

// "| 4 | `ScanFile` |" gives 4 -> ScanFile; the destructor rows name their kind.
std::map<long, std::string> DocumentedSlots() {
  // Reading starts at the table's header row and ends at the first empty line after it. Rows whose
  // first cell is not a number are skipped, and a missing file gives an empty map.
  std::ifstream in(VEXGARD_DOCS_DIR "/SCANNER.md");
  std::map<long, std::string> slots;
  bool inTable = false;
  const std::regex row(R"(^\| (\d+) \| (.*)\|$)");
  for (std::string line; std::getline(in, line);) {
    if (line == "| Slot | Operation |") inTable = true;
    if (!inTable) continue;
    if (line.empty()) break;
    std::smatch match;
    if (!std::regex_match(line, match, row)) continue;
    std::string operation = match[2];
    std::smatch name;
    // The destructor rows are recognised by the text their operation cell starts with.
    if (operation.rfind("destructor, complete", 0) == 0) {
      slots[std::stol(match[1])] = "complete destructor";
    } else if (operation.rfind("destructor, deleting", 0) == 0) {
      slots[std::stol(match[1])] = "deleting destructor";
    } else if (std::regex_search(operation, name, std::regex(R"(`(\w+))"))) {
      // Any other row is keyed by the first backticked name in its operation cell.
      slots[std::stol(match[1])] = name[1];
    }
  }
  return slots;
}

TEST(ScannerAbiTest, TheDocumentedSlotsAreTheHeadersSlots) {
  std::map<long, std::string> measured = {
      {Slot(&IScanner::QueryInterface), "QueryInterface"},
      {Slot(&IScanner::AddRef), "AddRef"},
      {Slot(&IScanner::Release), "Release"},
      {Slot(&IScanner::Initialise), "Initialise"},
      {Slot(&IScanner::ScanFile), "ScanFile"},
      {Slot(&IScanner::ScanAndCleanFile), "ScanAndCleanFile"},
      {Slot(&IScanner::Terminate), "Terminate"},
      {Slot(&IScanner::GetInterfaceVersion), "GetInterfaceVersion"},
      {Slot(&IScanner::SetLogger), "SetLogger"},
      {Slot(&IScannerEx::SandboxRequest), "SandboxRequest"},
  };
  // The two destructor slots sit in the gap; which is which shows when they run.
  alignas(CProbe) unsigned char storage[sizeof(CProbe)];
  // The complete destructor runs in place: it destroys once and frees nothing, which fits storage
  // on the stack.
  IScanner* inPlace = new (storage) CProbe;
  TableEntry(inPlace, 7)(inPlace);
  EXPECT_EQ(CProbe::destroyed, 1);
  EXPECT_EQ(CProbe::freed, 0);
  // The deleting destructor both destroys and frees, which moves the totals to 2 and 1.
  IScanner* onHeap = new CProbe;
  TableEntry(onHeap, 8)(onHeap);
  EXPECT_EQ(CProbe::destroyed, 2);
  EXPECT_EQ(CProbe::freed, 1);
  measured[7] = "complete destructor";
  measured[8] = "deleting destructor";

  EXPECT_EQ(DocumentedSlots(), measured);
  // The logger: GetVersion, then Log.
  EXPECT_EQ(Slot(&IScannerLogger::GetVersion), 0);
  EXPECT_EQ(Slot(&IScannerLogger::Log), 1);
}

}  // namespace
