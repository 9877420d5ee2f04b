#pragma once
// The control socket's listener, ours rather than the RPC library's, so that
// a flood of connections can neither kill it nor starve the service: each
// accepted connection is handed to the RPC server; while the process is short
// of descriptors the listener waits and goes on accepting afterwards; and a
// connection that would leave fewer than kReservedDescriptors free for the
// service's own files is closed at once.
#include <functional>
#include <string>
#include <thread>

#include "common/base/ClassNoCopy.h"

namespace PalderSoftware {

class CSocketAcceptor : private CClassNoCopy {
 public:
  static constexpr int kReservedDescriptors = 256;

  CSocketAcceptor() = default;
  ~CSocketAcceptor();

  // Binds and listens on a Unix socket at path (which must not exist) and
  // hands every connection to accepted on a thread of its own. False with
  // errno set when the socket cannot be made.
  bool Start(const std::string& path, std::function<void(int)> accepted);
  // Stops accepting; connections already handed over stay.
  void Stop();

 private:
  void Loop();
  int m_listener = -1;
  int m_wake = -1;
  std::function<void(int)> m_accepted;
  std::thread m_thread;
};

// Raises this process's soft limit of open descriptors to its hard limit.
void RaiseDescriptorLimit();

}  // namespace PalderSoftware
