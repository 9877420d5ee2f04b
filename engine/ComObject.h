#pragma once
// Reference counting and text hand-out shared by every object the engine
// libraries give to their clients.
#include <atomic>
#include <string>

#include "common/engine/SaviInterfaces.h"

namespace SaviEngine {

// QueryInterface of an engine object that also serves the mail scan context.
HRESULT AnswerEngineQuery(ISaviEngine* engine, IMailScanContext* context, REFIID iid, void** object);

// Counts references for Derived (which must be final), an object of the
// given interfaces; it starts with one and deletes itself at none.
template <typename Derived, typename... Interfaces>
class CRefCounted : public Interfaces... {
 public:
  ULONG AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    ULONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 private:
  std::atomic<ULONG> m_refs{1};
};

// Counts references and answers QueryInterface for IUnknown and the listed
// interface ids, all of which Derived reaches through Primary.
template <typename Derived, typename Primary>
class CComObject : public CRefCounted<Derived, Primary> {
 protected:
  // Hands out this object as Primary when iid is IUnknown or one of ids.
  template <typename... Ids>
  HRESULT AnswerQuery(REFIID iid, void** object, const Ids&... ids) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || ((iid == ids) || ...)) {
      *object = static_cast<Primary*>(this);
      this->AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
};

// The parts every engine object shares: reference counting, QueryInterface
// for the engine and its mail scan context, and the reserved positions.
template <typename Derived>
class CEngineBase : public CRefCounted<Derived, ISaviEngine, IMailScanContext> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return AnswerEngineQuery(this, this, iid, object);
  }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT Reserved10() override { return E_NOTIMPL; }
  HRESULT Reserved11() override { return E_NOTIMPL; }
};

// The class factory of a library's engine class: a static object whose
// reference count never ends it. create makes an engine with one reference.
class CEngineClassFactory final : public IClassFactory {
 public:
  explicit CEngineClassFactory(ISaviEngine* (*create)()) : m_create(create) {}
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
  HRESULT LockServer(BOOL) override { return S_OK; }
  // The body of DllGetClassObject.
  HRESULT ServeClassObject(REFCLSID clsid, REFIID iid, void** object);

 private:
  ISaviEngine* (*m_create)();
};

// Copies text into a caller's buffer of bufferLength units (terminator
// included) and reports its length without the terminator. A null buffer
// only reports the length; a buffer too small is left untouched and answers
// SAVI_E_BUFFER_TOO_SMALL.
HRESULT CopyText(const std::wstring& text, DWORD bufferLength, wchar_t* buffer, DWORD* length);

}  // namespace SaviEngine
