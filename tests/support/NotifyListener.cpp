/*
 * Binds a Unix datagram socket at the given path; the destructor closes it and removes the path.
 * Messages drains queued datagrams without blocking and appends each one plus a newline to m_all,
 * so earlier messages stay in every later result.
 */
#include "support/NotifyListener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace VexgardTest {

NotifyListener::NotifyListener(const std::string& path) : m_path(path) {
  m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Paths longer than sun_path minus one byte are cut short; the zeroed address keeps the
  // terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

NotifyListener::~NotifyListener() {
  ::close(m_fd);
  ::unlink(m_path.c_str());
}

std::string NotifyListener::Messages() {
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) m_all += std::string(buffer, n) + "\n";
  return m_all;
}

}  // namespace VexgardTest
