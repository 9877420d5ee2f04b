#include "gateway/common/ScannerPool.h"

#include <dlfcn.h>

#include <chrono>

namespace VexgardGateway {

CreateScannerInterfaceFn CScannerPlugin::Load(const std::string& path, std::string& error) {
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* text = ::dlerror();
    error = "The scanner plug-in " + path + " cannot be loaded: " + (text ? text : "unknown error");
    return nullptr;
  }
  auto create = reinterpret_cast<CreateScannerInterfaceFn>(::dlsym(library, "CreateScannerInterface"));
  if (!create) error = "The scanner plug-in " + path + " has no scanner factory";
  return create;
}

CScannerPool::CScannerPool(CreateScannerInterfaceFn create, IScannerLogger* logger, std::int64_t refreshSeconds,
                           Clock clock)
    : m_create(create), m_logger(logger), m_refreshSeconds(refreshSeconds), m_clock(std::move(clock)) {
  if (!m_clock) {
    m_clock = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
}

CScannerPool::~CScannerPool() { Clear(); }

CScannerPool::CLease::~CLease() {
  if (m_pool && m_scanner) m_pool->Return(m_scanner);
}

IScanner* CScannerPool::CreateInitialised(std::string& error) {
  IScanner* scanner = m_create ? m_create(static_cast<std::int32_t>(Vexscan::kScannerInterfaceVersion)) : nullptr;
  if (!scanner) {
    error = "The scanner plug-in created no scanner object";
    return nullptr;
  }
  if (m_logger) scanner->SetLogger(m_logger);
  ScannerHostConfig config;
  ScannerInfo info;
  CScannerString text;
  std::int32_t result = scanner->Initialise(&config, &info, &text);
  if (result != 0) {
    // An object that could not bind is not kept: a scan on it would look for
    // its lock files below the process's current folder.
    if (text.Get() && *text.Get()) {
      error = text.c_str();
    } else {
      error = result == 1 ? "Vexgard is not installed (no install or engine path in the product key)"
                          : "The scanner could not be initialised";
    }
    scanner->Release();
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_alive;
  m_versions = {info.engineVersion.c_str(), info.virusDataVersion.c_str()};
  m_lastInitialised = m_clock();
  m_initialisedOnce = true;
  return scanner;
}

CScannerPool::CLease CScannerPool::Acquire(std::string& error) {
  IScanner* idle = nullptr;
  bool refresh;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    refresh = m_initialisedOnce && m_clock() - m_lastInitialised >= m_refreshSeconds;
    if (refresh) m_lastInitialised = m_clock();  // one refresh at a time
    if (!m_idle.empty()) {
      idle = m_idle.back();
      m_idle.pop_back();
    }
  }
  if (idle && !refresh) return CLease(this, idle);
  IScanner* fresh = CreateInitialised(error);
  if (!fresh) {
    if (!idle) return CLease();
    // The versions could not be read again; the object at hand still scans.
    error.clear();
    return CLease(this, idle);
  }
  if (idle) {
    // The fresh object takes the idle one's place, so the pool does not grow.
    {
      std::lock_guard<std::mutex> guard(m_lock);
      --m_alive;
    }
    idle->Release();
  }
  return CLease(this, fresh);
}

void CScannerPool::Return(IScanner* scanner) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_idle.push_back(scanner);
}

EngineVersions CScannerPool::Versions() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_versions;
}

std::size_t CScannerPool::Size() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_alive;
}

std::size_t CScannerPool::Idle() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_idle.size();
}

void CScannerPool::Clear() {
  std::vector<IScanner*> idle;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    idle.swap(m_idle);
    m_alive -= idle.size();
  }
  for (IScanner* scanner : idle) scanner->Release();
}

}  // namespace VexgardGateway
