#include "common/platform/Event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "common/platform/ErrorText.h"
#include "common/base/PalderException.h"
#include "common/platform/PollWait.h"

namespace PalderSoftware {

CEvent::CEvent(bool initiallySignalled, bool manualReset)
    : m_fd(::eventfd(initiallySignalled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK)), m_manualReset(manualReset) {
  if (m_fd < 0) {
    throw CPalderException("CEvent: eventfd Error - " + SystemDescription(SetLastErrorFromErrno(errno)));
  }
}

CEvent::~CEvent() { ::close(m_fd); }

void CEvent::Set() {
  int saved = errno;
  std::uint64_t one = 1;
  // Fails only when the counter is full, which leaves the event signalled.
  [[maybe_unused]] ssize_t written = ::write(m_fd, &one, sizeof one);
  errno = saved;
}

void CEvent::Reset() {
  std::uint64_t value;
  // The read empties the counter; EAGAIN means it was already empty.
  [[maybe_unused]] ssize_t got = ::read(m_fd, &value, sizeof value);
}

bool CEvent::TryTake() {
  if (m_manualReset) {
    pollfd p{m_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
  }
  std::uint64_t value;
  return ::read(m_fd, &value, sizeof value) == sizeof value;
}

bool CEvent::Lock(DWORD timeoutMs) {
  CEvent* self = this;
  return WaitForAnyEvent(std::span<CEvent* const>(&self, 1), timeoutMs) == WAIT_OBJECT_0;
}

DWORD WaitForAnyEvent(std::span<CEvent* const> events, DWORD timeoutMs) {
  if (events.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  CWaitDeadline deadline(timeoutMs);
  std::vector<pollfd> fds;
  fds.reserve(events.size());
  for (CEvent* event : events) fds.push_back(pollfd{event->m_fd, POLLIN, 0});
  for (;;) {
    // Readiness says only that some event may be set; taking them in list
    // order decides which one answers, and another waiter may take an
    // auto-reset event first.
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i]->TryTake()) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
    }
    if (deadline.HasPassed()) break;
    int ready = PollUntil(fds.data(), fds.size(), deadline);
    if (ready < 0) {
      SetLastErrorFromErrno(errno);
      return WAIT_FAILED;
    }
    if (ready == 0) {
      // One last look: an event set just as the time ran out still counts.
      for (size_t i = 0; i < events.size(); ++i) {
        if (events[i]->TryTake()) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
      }
      break;
    }
  }
  SetLastError(WAIT_TIMEOUT);
  return WAIT_TIMEOUT;
}

DWORD WaitForAnyEvent(std::initializer_list<CEvent*> events, DWORD timeoutMs) {
  return WaitForAnyEvent(std::span<CEvent* const>(events.begin(), events.size()), timeoutMs);
}

}  // namespace PalderSoftware
