/*
 * Loads the scanner plug-in and keeps a pool of initialised scanner objects, lent out through
 * CLease. Acquire reuses the newest idle object or makes one through CreateInitialised, and a
 * lease's destructor hands it back through Return. Refresh puts a new object in place of the
 * oldest idle one. m_lock guards m_idle, m_alive and m_versions; m_alive counts initialised
 * objects, whether lent or idle.
 */
#include "gateway/common/ScannerPool.h"

#include <cstdlib>

#include <dlfcn.h>


namespace VexgardGateway {

std::string CScannerPlugin::InstalledPath(const std::string& name) {
  const char* root = std::getenv("VEXGARD_ROOT");
  std::string path = root ? root : "";
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path + "/opt/vexgard/" + name;
}

CreateScannerInterfaceFn CScannerPlugin::Load(const std::string& path, std::string& error) {
  // RTLD_NOW resolves every symbol at load time, so an unresolved one fails here. The handle is
  // never closed.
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

CScannerPool::CScannerPool(CreateScannerInterfaceFn create, IScannerLogger* logger)
    : m_create(create), m_logger(logger) {}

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
  // Only objects that initialised are counted, and the versions kept are those of the newest such
  // object.
  ++m_alive;
  m_versions = {info.engineVersion.c_str(), info.virusDataVersion.c_str()};
  return scanner;
}

CScannerPool::CLease CScannerPool::Acquire(std::string& error) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_idle.empty()) {
      // The most recently returned object: its engine is the likeliest bound.
      IScanner* scanner = m_idle.back();
      m_idle.pop_back();
      return CLease(this, scanner);
    }
  }
  // The object is made outside the lock, so a slow initialisation does not hold up leases or
  // returns on other threads.
  IScanner* scanner = CreateInitialised(error);
  return scanner ? CLease(this, scanner) : CLease();
}

bool CScannerPool::Refresh(std::string& error) {
  IScanner* fresh = CreateInitialised(error);
  if (!fresh) return false;
  IScanner* retired = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // With no idle object, nothing is retired and the fresh one is simply added, so Size() grows
    // by one.
    if (!m_idle.empty()) {
      retired = m_idle.front();
      m_idle.pop_front();
      --m_alive;
    }
    m_idle.push_back(fresh);
  }
  // The retired object is released after the lock is dropped; lent objects are never retired here.
  if (retired) retired->Release();
  return true;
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
  std::deque<IScanner*> idle;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Lent objects are not in m_idle and are left alone; they come back through their leases and
    // then wait idle.
    idle.swap(m_idle);
    m_alive -= idle.size();
  }
  for (IScanner* scanner : idle) scanner->Release();
}

}  // namespace VexgardGateway
