#pragma once
// The scanner objects of one gateway process. A scanner object serialises its
// own scans and refuses a second one at once, so a gateway that serves
// requests on several threads lends each request an object of its own: a
// free one when there is one, else a new one, created and initialised for
// that request. The pool therefore holds as many objects as requests ran at
// once at the busiest moment, and no scan is ever refused as "in use".
//
// Gateways that fork (c-icap, milters) create the pool in each child after
// the fork: objects, their engines and lock files belong to one process.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "scanner/include/vexscan/ScannerInterface.h"

namespace VexgardGateway {

// Vexscan.so loaded by path the way any gateway loads it: dlopen and the
// factory of basic scanner objects (IScanner). The library stays loaded for the
// life of the process.
class CScannerPlugin {
 public:
  // A path below the machine root (VEXGARD_ROOT, or / when unset), where
  // the package installs the product: InstalledPath("Vexscan.so") is the
  // plug-in every gateway loads unless told otherwise.
  static std::string InstalledPath(const std::string& name);
  // Null with the loader's text in `error` when the library or its factory
  // cannot be found.
  static CreateScannerInterfaceFn Load(const std::string& path, std::string& error);
};

// The engine and virus-data versions an initialised object reported.
struct EngineVersions {
  std::string engine;
  std::string data;
  bool operator==(const EngineVersions&) const = default;
};

class CScannerPool {
 public:
  // `logger` (may be null) is given to every object and must outlive the
  // pool.
  CScannerPool(CreateScannerInterfaceFn create, IScannerLogger* logger);
  ~CScannerPool();
  CScannerPool(const CScannerPool&) = delete;
  CScannerPool& operator=(const CScannerPool&) = delete;

  // One object lent to one request; back into the pool when it ends.
  class CLease {
   public:
    CLease() = default;
    CLease(CLease&& other) noexcept : m_pool(other.m_pool), m_scanner(other.m_scanner) {
      other.m_pool = nullptr;
      other.m_scanner = nullptr;
    }
    CLease& operator=(CLease&&) = delete;
    ~CLease();
    IScanner* operator->() const { return m_scanner; }
    explicit operator bool() const { return m_scanner != nullptr; }

   private:
    friend class CScannerPool;
    CLease(CScannerPool* pool, IScanner* scanner) : m_pool(pool), m_scanner(scanner) {}
    CScannerPool* m_pool = nullptr;
    IScanner* m_scanner = nullptr;
  };

  // A free object, or a new one. An empty lease when no object could be
  // created or initialised; `error` then says why (the plug-in's text).
  CLease Acquire(std::string& error);

  // Makes a fresh object now, off any request's path: it reads the published
  // versions again and binds the published engine, so that when new virus
  // data is out, its signatures are compiled here and not in a request. The
  // fresh object takes the place of the idle object that waited longest,
  // so the pool does not grow. False (with the plug-in's text in `error`)
  // when no object could be made; the pool stays as it was.
  bool Refresh(std::string& error);

  // What the newest initialised object reported; empty before the first.
  EngineVersions Versions() const;
  // Objects alive (lent and idle), and idle ones.
  std::size_t Size() const;
  std::size_t Idle() const;
  // Releases the idle objects (at shutdown, once every lease has ended).
  void Clear();

 private:
  IScanner* CreateInitialised(std::string& error);
  void Return(IScanner* scanner);

  CreateScannerInterfaceFn m_create;
  IScannerLogger* m_logger;
  mutable std::mutex m_lock;
  std::deque<IScanner*> m_idle;  // the longest idle first
  std::size_t m_alive = 0;
  EngineVersions m_versions;
};

}  // namespace VexgardGateway
