#pragma once
// Reference counting and text hand-out shared by every object the engine
// libraries give to their clients.
#include <atomic>
#include <string>

#include "common/SaviInterfaces.h"

namespace SaviEngine {

// Counts references for Derived (which must be final) and answers
// QueryInterface for IUnknown and the listed interface ids, all of which
// Derived reaches through Primary.
template <typename Derived, typename Primary>
class CComObject : public Primary {
 public:
  ULONG AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    ULONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 protected:
  // Hands out this object as Primary when iid is IUnknown or one of ids.
  template <typename... Ids>
  HRESULT AnswerQuery(REFIID iid, void** object, const Ids&... ids) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || ((iid == ids) || ...)) {
      *object = static_cast<Primary*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }

 private:
  std::atomic<ULONG> m_refs{1};
};

// Copies text into a caller's buffer of bufferLength units (terminator
// included) and reports its length without the terminator. A null buffer
// only reports the length; a buffer too small is left untouched and answers
// SAVI_E_BUFFER_TOO_SMALL.
HRESULT CopyText(const std::wstring& text, DWORD bufferLength, wchar_t* buffer, DWORD* length);

}  // namespace SaviEngine
