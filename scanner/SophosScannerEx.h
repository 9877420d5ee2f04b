#pragma once
// The extended scanner: a scanner that can also register a sandbox sink with
// its engine and hand the host the last sandbox report.
#include <mutex>
#include <string>

#include "scanner/SophosScanner.h"

namespace PalderSoftware {

// Receives the engine's sandbox reports. Its tag must hold the sandbox
// interface id for any call to be served.
class CSandboxNotifySink final : public ISandboxNotify {
 public:
  CSandboxNotifySink();
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT OnSandboxSubmission(void* token, const wchar_t* first, const wchar_t* second) override;

  void ClearTexts();
  // The second text of the last report; false unless both texts are held.
  bool SecondText(std::wstring& out);

 private:
  ~CSandboxNotifySink() = default;
  bool Valid() const;

  IID m_tag;
  std::atomic<ULONG> m_references{1};
  std::mutex m_lock;
  bool m_held = false;
  std::wstring m_first;
  std::wstring m_second;
};

class CSophosScannerEx : public CSophosScanner, public Vexscan::IScannerEx {
 public:
  CSophosScannerEx() = default;
  ~CSophosScannerEx() override;

  std::int32_t SandboxRequest(std::uint32_t selector, std::uintptr_t word1, std::uintptr_t word2,
                              std::uint8_t* buffer, std::uint32_t bufferSize, std::uint32_t* length) override;

 protected:
  ComPtr<ISaviEngine> GetSavi(Vexscan::ScannerInfo& info, std::wstring& errorText) override;
  void UnloadSavi() override;

 private:
  // Selector 1: the second text of the last report into the host's buffer.
  std::int32_t CopyReport(std::uint8_t* buffer, std::uint32_t bufferSize, std::uint32_t* length);

  std::atomic<bool> m_sandboxEnabled{false};
  std::mutex m_sinkLock;
  CSandboxNotifySink* m_sink = nullptr;
};

}  // namespace PalderSoftware
