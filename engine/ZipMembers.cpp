/*
 * Scratch files that delete themselves, a write loop that copes with interrupted and partial
 * writes, and a capped unpacking of one zip member into such a file through WriteAll.
 */
#include "engine/ZipMembers.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace SaviEngine {

CTempFile::CTempFile(std::string pattern) : m_path(std::move(pattern)) {
  // mkstemp fills in the trailing XXXXXX inside m_path's own buffer and opens the new file; on
  // failure the path is cleared, so the destructor unlinks nothing and Fd() stays -1.
  m_fd = ::mkstemp(m_path.data());
  if (m_fd < 0) m_path.clear();
}

CTempFile::~CTempFile() {
  if (m_fd >= 0) ::close(m_fd);
  if (!m_path.empty()) ::unlink(m_path.c_str());
}

void CTempFile::CloseFd() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

std::string ScratchPattern() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/vexgard-member-XXXXXX";
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin without progress.
    if (put <= 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

MemberRead ReadMember(zip_t* archive, zip_uint64_t index, zip_uint64_t limit, int fd, zip_uint64_t& size) {
  size = 0;
  zip_file_t* member = zip_fopen_index(archive, index, 0);
  if (!member) return MemberRead::kFailed;
  MemberRead result = MemberRead::kWhole;
  char buffer[65536];
  for (;;) {
    zip_int64_t got = zip_fread(member, buffer, sizeof buffer);
    if (got < 0) result = MemberRead::kFailed;
    if (got <= 0) break;
    // The limit is checked before a chunk is written. With limit 100000 and 65536-byte chunks, the
    // second chunk is dropped, the result is kPastLimit and size stays 65536; a member of exactly
    // limit bytes is kWhole.
    if (size + static_cast<zip_uint64_t>(got) > limit) {
      result = MemberRead::kPastLimit;
      break;
    }
    if (!WriteAll(fd, buffer, static_cast<size_t>(got))) {
      result = MemberRead::kFailed;
      break;
    }
    size += static_cast<zip_uint64_t>(got);
  }
  zip_fclose(member);
  return result;
}

}  // namespace SaviEngine
