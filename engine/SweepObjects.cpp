/*
 * Implements the objects handed to clients: detections, errors, data-file descriptions, enumerable
 * lists of them, and the engine's class factory and interface answer. Every text getter goes
 * through CopyText, so each follows the same length-query and buffer rules. Each list holds one
 * reference on each of its items, released when the list is destroyed, and Next adds a reference
 * for every item it hands out. NewDataFileList over entries builds one CDataFileInfo per entry and
 * hands them to the overload that takes items, which takes over those references.
 */
#include "engine/SweepObjects.h"

#include <utility>

#include "engine/ComObject.h"

namespace SaviEngine {

// The length reported excludes the terminator and is set even when the buffer is too small. With
// no buffer, the call only asks for the length: for example, "abc" sets *length to 3 and needs a
// bufferLength of at least 4 to be copied.
HRESULT CopyText(const std::wstring& text, DWORD bufferLength, wchar_t* buffer, DWORD* length) {
  if (length) *length = static_cast<DWORD>(text.size());
  if (!buffer) return length ? S_OK : E_POINTER;
  if (bufferLength < text.size() + 1) return SAVI_E_BUFFER_TOO_SMALL;
  text.copy(buffer, text.size());
  buffer[text.size()] = L'\0';
  return S_OK;
}

SYSTEMTIME NoDate() {
  SYSTEMTIME date{};
  date.wYear = 1601;
  date.wMonth = 1;
  date.wDay = 1;
  date.wDayOfWeek = 1;  // a Monday
  return date;
}

namespace {

class CSweepResult final : public CComObject<CSweepResult, ISweepResult> {
 public:
  CSweepResult(std::wstring file, std::wstring virus, std::wstring description)
      : m_file(std::move(file)), m_virus(std::move(virus)), m_description(std::move(description)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override { return AnswerQuery(iid, object, IID_ISweepResult); }
  HRESULT GetFileName(DWORD n, wchar_t* buffer, DWORD* length) override { return CopyText(m_file, n, buffer, length); }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT GetVirusName(DWORD n, wchar_t* buffer, DWORD* length) override {
    return CopyText(m_virus, n, buffer, length);
  }
  HRESULT GetDescription(DWORD n, wchar_t* buffer, DWORD* length) override {
    return CopyText(m_description, n, buffer, length);
  }

 private:
  std::wstring m_file, m_virus, m_description;
};

class CSweepError final : public CComObject<CSweepError, ISweepError> {
 public:
  CSweepError(std::wstring file, HRESULT code, std::wstring description)
      : m_file(std::move(file)), m_code(code), m_description(std::move(description)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override { return AnswerQuery(iid, object, IID_ISweepError); }
  HRESULT GetFileName(DWORD n, wchar_t* buffer, DWORD* length) override { return CopyText(m_file, n, buffer, length); }
  HRESULT GetErrorCode(HRESULT* code) override {
    if (!code) return E_POINTER;
    *code = m_code;
    return S_OK;
  }
  HRESULT GetDescription(DWORD n, wchar_t* buffer, DWORD* length) override {
    return CopyText(m_description, n, buffer, length);
  }

 private:
  std::wstring m_file;
  HRESULT m_code;
  std::wstring m_description;
};

class CDataFileInfo final : public CComObject<CDataFileInfo, IDataFileInfo> {
 public:
  explicit CDataFileInfo(DataFileEntry entry) : m_entry(std::move(entry)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override { return AnswerQuery(iid, object, IID_IDataFileInfo); }
  HRESULT GetName(DWORD n, wchar_t* buffer, DWORD* length) override {
    return CopyText(m_entry.name, n, buffer, length);
  }
  HRESULT GetType(DWORD* type) override { return Give(type, m_entry.type); }
  HRESULT GetState(DWORD* state) override { return Give(state, m_entry.state); }
  HRESULT GetDate(SYSTEMTIME* date) override { return Give(date, m_entry.date); }

 private:
  // Shared by the three plain getters: a null out pointer gets E_POINTER and nothing is written.
  template <typename T>
  static HRESULT Give(T* out, const T& value) {
    if (!out) return E_POINTER;
    *out = value;
    return S_OK;
  }
  DataFileEntry m_entry;
};

// A list over items it holds one reference on each; Next hands out more.
template <typename List, typename Item>
class CItemList final : public CComObject<CItemList<List, Item>, List> {
 public:
  CItemList(std::vector<Item*> items, const IID& iid) : m_items(std::move(items)), m_iid(iid) {}
  ~CItemList() {
    for (Item* item : m_items) item->Release();
  }
  HRESULT QueryInterface(REFIID iid, void** object) override { return this->AnswerQuery(iid, object, m_iid); }
  // items must be given, and fetched may be left null only when count is 0 or 1. Fewer items than
  // asked give S_FALSE: with 3 items, m_next at 2 and count 2, one item is handed out, *fetched is
  // 1 and the result is S_FALSE.
  HRESULT Next(ULONG count, Item** items, ULONG* fetched) override {
    if (!items || (count > 1 && !fetched)) return E_POINTER;
    ULONG given = 0;
    while (given < count && m_next < m_items.size()) {
      items[given] = m_items[m_next++];
      items[given++]->AddRef();
    }
    if (fetched) *fetched = given;
    return given == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    // m_next never passes the item count here or in Next, so left cannot wrap. Skipping past the
    // end stops at the end and answers S_FALSE.
    size_t left = m_items.size() - m_next;
    m_next += count < left ? count : left;
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    m_next = 0;
    return S_OK;
  }
  HRESULT Clone(List** copy) override {
    if (!copy) return E_POINTER;
    // The copy releases every item when it is destroyed, so each item gets one more reference
    // here. The copy also starts at this list's position.
    for (Item* item : m_items) item->AddRef();
    auto* list = new CItemList(m_items, m_iid);
    list->m_next = m_next;
    *copy = list;
    return S_OK;
  }

 private:
  std::vector<Item*> m_items;
  size_t m_next = 0;
  IID m_iid;
};

}  // namespace

ISweepResult* NewSweepResult(std::wstring fileName, std::wstring virusName, std::wstring description) {
  return new CSweepResult(std::move(fileName), std::move(virusName), std::move(description));
}

ISweepError* NewSweepError(std::wstring fileName, HRESULT code, std::wstring description) {
  return new CSweepError(std::move(fileName), code, std::move(description));
}

IDataFileList* NewDataFileList(const std::vector<DataFileEntry>& entries) {
  std::vector<IDataFileInfo*> items;
  items.reserve(entries.size());
  for (const DataFileEntry& entry : entries) items.push_back(new CDataFileInfo(entry));
  return NewDataFileList(std::move(items));
}

IDataFileList* NewDataFileList(std::vector<IDataFileInfo*> items) {
  return new CItemList<IDataFileList, IDataFileInfo>(std::move(items), IID_IDataFileList);
}

// Answers IUnknown and ISaviEngine with the engine and IMailScanContext with the context. The
// reference is always added on the engine, also when the context is returned.
HRESULT AnswerEngineQuery(ISaviEngine* engine, IMailScanContext* context, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_ISaviEngine) {
    *object = engine;
  } else if (iid == IID_IMailScanContext) {
    *object = context;
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  engine->AddRef();
  return S_OK;
}

HRESULT CEngineClassFactory::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IClassFactory) {
    *object = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT CEngineClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  ISaviEngine* engine = m_create();
  // The engine is asked for the interface before it is released, so the reference taken by a
  // successful query is the one the caller keeps.
  HRESULT hr = engine->QueryInterface(iid, object);
  engine->Release();
  return hr;
}

HRESULT CEngineClassFactory::ServeClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // Only CLSID_SaviEngine is served; the factory then answers the query for itself.
  if (!(clsid == CLSID_SaviEngine)) return CLASS_E_CLASSNOTAVAILABLE;
  return QueryInterface(iid, object);
}

ISweepResultList* NewSweepResultList(std::vector<ISweepResult*> results) {
  return new CItemList<ISweepResultList, ISweepResult>(std::move(results), IID_ISweepResultList);
}

}  // namespace SaviEngine
