#include "updater/control/SocketAcceptor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace PalderSoftware {
namespace {

constexpr int kBacklog = 128;
// How long the listener rests when the process has no descriptor to spare.
constexpr int kShortOfDescriptorsMs = 100;

int DescriptorCeiling() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  long ceiling = static_cast<long>(limit.rlim_cur) - CSocketAcceptor::kReservedDescriptors;
  return ceiling < 16 ? 16 : static_cast<int>(ceiling);
}

}  // namespace

void RaiseDescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

CSocketAcceptor::~CSocketAcceptor() { Stop(); }

bool CSocketAcceptor::Start(const std::string& path, std::function<void(int)> accepted) {
  Stop();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_listener < 0 || m_wake < 0 ||
      ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_listener, kBacklog) != 0) {
    int error = errno;
    Stop();
    errno = error;
    return false;
  }
  m_accepted = std::move(accepted);
  m_thread = std::thread([this] { Loop(); });
  return true;
}

void CSocketAcceptor::Stop() {
  if (m_thread.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(m_wake, &one, sizeof one);
    m_thread.join();
  }
  if (m_listener >= 0) ::close(m_listener);
  if (m_wake >= 0) ::close(m_wake);
  m_listener = m_wake = -1;
}

void CSocketAcceptor::Loop() {
  const int ceiling = DescriptorCeiling();
  pollfd watched[2] = {{m_listener, POLLIN, 0}, {m_wake, POLLIN, 0}};
  int restMs = -1;
  for (;;) {
    if (::poll(watched, 2, restMs) < 0 && errno != EINTR) return;
    if (watched[1].revents != 0) return;
    restMs = -1;
    for (;;) {
      int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (connection < 0) {
        // Out of descriptors (or any other trouble): the connection waits in
        // the backlog while the listener rests, and is taken afterwards.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
          restMs = kShortOfDescriptorsMs;
        break;
      }
      if (connection >= ceiling) {
        ::close(connection);  // too many at once: the caller may try again later
        continue;
      }
      m_accepted(connection);
    }
    // While resting the listener is not watched, or poll would wake at once.
    watched[0].fd = restMs < 0 ? m_listener : -1;
  }
}

}  // namespace PalderSoftware
