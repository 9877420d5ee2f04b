#pragma once
// A thread that refreshes a pool of scanner objects every interval (see
// CScannerPool::Refresh), so that new virus data is compiled off every
// request's path. It tells `report` of each refresh (true, or false with the
// plug-in's text) and stops, without waiting out its interval, when it goes.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "gateway/common/ScannerPool.h"

namespace VexgardGateway {

class CPoolRefresher {
 public:
  using Report = std::function<void(bool refreshed, const std::string& error)>;
  CPoolRefresher(CScannerPool& pool, std::chrono::milliseconds interval, Report report = {});
  ~CPoolRefresher();
  CPoolRefresher(const CPoolRefresher&) = delete;
  CPoolRefresher& operator=(const CPoolRefresher&) = delete;

 private:
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_stopping = false;
  std::thread m_thread;
};

}  // namespace VexgardGateway
