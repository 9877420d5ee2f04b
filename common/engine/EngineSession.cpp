/*
 * Opens an engine session step by step: load the library, take a moniker, create an engine, then
 * initialise it. Each failure records which step failed and tears everything down through Close.
 * On success, the engine and its initialisation code are kept until Close terminates the engine,
 * releases the moniker and unloads the library, in that order.
 */
#include "common/engine/EngineSession.h"

namespace PalderSoftware {

bool CEngineSession::Open(const std::string& libraryPath, const std::wstring& lockFolder,
                          const std::wstring& monikerBase, int highestSuffix, StaleState stale, Failure& failure) {
  // Any earlier session is closed first, so a reopen never mixes old and new state.
  Close();
  // Every failure path goes through this helper, which records the step, code and text and then
  // closes, so no half-open session is left behind.
  auto fail = [&](Step step, HRESULT code, std::string text = {}) {
    failure = Failure{step, code, std::move(text)};
    Close();
    return false;
  };
  std::string error;
  if (!m_loader.Load(libraryPath, error)) return fail(Step::kLoad, E_FAIL, error);
  if (!m_moniker.Take(lockFolder, monikerBase, highestSuffix)) return fail(Step::kMoniker, E_FAIL);
  ComPtr<ISaviEngine> engine;
  HRESULT hr = m_loader.CreateEngine(engine);
  if (FAILED(hr) || !engine) return fail(Step::kCreate, FAILED(hr) ? hr : E_POINTER);
  try {
    // The stale-state option picks which initialisation routine is used.
    hr = stale == StaleState::kMustBeDeleted ? InitialiseWithMoniker(*engine.Get(), m_moniker.Name())
                                             : InitialiseWithMonikerLeniently(*engine.Get(), m_moniker.Name());
  } catch (...) {
    // The local engine is released before Close, because it has not yet been moved into m_engine
    // and must not outlive the library.
    engine.Reset();
    Close();
    throw;
  }
  if (FAILED(hr)) return fail(Step::kInitialise, hr);
  m_engine = engine;
  // The success code is kept, since it may be a non-zero success.
  m_initialised = hr;
  return true;
}

void CEngineSession::Close() {
  // The engine is terminated and released before the library is unloaded, because engine objects
  // must all be gone before Unload.
  if (m_engine) m_engine->Terminate();
  m_engine.Reset();
  m_initialised = E_FAIL;
  m_moniker.Release();
  m_loader.Unload();
}

}  // namespace PalderSoftware
