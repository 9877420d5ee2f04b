/*
 * Spools one message to a temporary file for the scanner. Open makes the file, and AddHeader,
 * EndHeaders and AddBody all funnel through Write. Discard, which the destructor and each Open
 * also run, closes and unlinks the file. Write keeps a running byte count, so OverLimit can still
 * be judged after writing has stopped.
 */
#include "gateway/milter/MessageSpool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace VexgardMilter {

bool CMessageSpool::Open() {
  Discard();
  std::string pattern = m_folder + "/vexgard-milter-XXXXXX";
  // mkstemp makes the file 0600 and of a name nobody else holds.
  m_fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (m_fd < 0) {
    m_error = m_folder + ": " + std::strerror(errno);
    return false;
  }
  m_path = pattern;
  m_size = 0;
  m_error.clear();
  return true;
}

bool CMessageSpool::Write(const void* data, std::size_t size) {
  if (m_fd < 0) {
    if (m_error.empty()) m_error = "no open file";
    return false;
  }
  // The count grows before the check. With a limit of 100, a 60-byte piece then a 50-byte piece
  // gives 110, so the second piece is not written and the file holds only part of the message.
  m_size += size;
  if (OverLimit()) return true;  // the verdict is known: nothing more is kept
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = ::write(m_fd, at, size);
    if (written < 0 && errno == EINTR) continue;
    // A write of zero bytes is reported as ENOSPC. The descriptor is closed but the path is kept,
    // so Discard still removes the file, and later writes fail with this same error.
    if (written <= 0) {
      m_error = m_path + ": " + std::strerror(written < 0 ? errno : ENOSPC);
      ::close(m_fd);
      m_fd = -1;
      return false;
    }
    at += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool CMessageSpool::AddHeader(const std::string& name, const std::string& value) {
  std::string line = name + ": " + value + "\r\n";
  return Write(line.data(), line.size());
}

bool CMessageSpool::EndHeaders() { return Write("\r\n", 2); }

bool CMessageSpool::AddBody(const void* data, std::size_t size) { return Write(data, size); }

void CMessageSpool::Discard() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  if (!m_path.empty()) ::unlink(m_path.c_str());
  m_path.clear();
}

}  // namespace VexgardMilter
