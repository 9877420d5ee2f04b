#pragma once
// Listens where systemd would (a datagram socket named by NOTIFY_SOCKET) and
// collects what a service tells it.
#include <string>

namespace VexgardTest {

class NotifyListener {
 public:
  explicit NotifyListener(const std::string& path);
  ~NotifyListener();
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  // Everything received so far, one message a line.
  std::string Messages();

 private:
  std::string m_path;
  int m_fd;
  std::string m_all;
};

}  // namespace VexgardTest
