/*
 * Runs CScannerPool::Refresh on its own thread once per interval, the first after one interval,
 * until the destructor sets m_stopping and wakes it.
 */
#include "gateway/common/PoolRefresher.h"

namespace VexgardGateway {

CPoolRefresher::CPoolRefresher(CScannerPool& pool, std::chrono::milliseconds interval, Report report) {
  m_thread = std::thread([this, &pool, interval, report = std::move(report)] {
    std::unique_lock<std::mutex> wait(m_lock);
    while (!m_wake.wait_for(wait, interval, [this] { return m_stopping; })) {
      // The lock is dropped during Refresh, so a destructor that runs meanwhile sets the flag at
      // once and then waits in join.
      wait.unlock();
      std::string error;
      bool refreshed = pool.Refresh(error);
      if (report) report(refreshed, error);
      wait.lock();
    }
  });
}

CPoolRefresher::~CPoolRefresher() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopping = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

}  // namespace VexgardGateway
