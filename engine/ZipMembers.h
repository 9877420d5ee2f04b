#pragma once
// Temporary files and the reading of one zip member into one, shared by the
// sweep (members libclamav does not read) and disinfection.
#include <zip.h>

#include <cstddef>
#include <string>

namespace SaviEngine {

// A file that is unlinked with the object unless Keep() was called.
class CTempFile {
 public:
  explicit CTempFile(std::string pattern);
  ~CTempFile();
  CTempFile(const CTempFile&) = delete;
  CTempFile& operator=(const CTempFile&) = delete;
  int Fd() const { return m_fd; }
  const std::string& Path() const { return m_path; }
  void CloseFd();
  void Keep() { m_path.clear(); }

 private:
  std::string m_path;
  int m_fd = -1;
};

// A name pattern for mkstemp in $TMPDIR (or /tmp).
std::string ScratchPattern();

bool WriteAll(int fd, const char* data, size_t size);

enum class MemberRead { kWhole, kPastLimit, kFailed };

// Unpacks member index of an open archive into fd, stopping as soon as more
// than limit bytes have come out (whatever size the archive states: a bomb
// is never unpacked further). size is what was written.
MemberRead ReadMember(zip_t* archive, zip_uint64_t index, zip_uint64_t limit, int fd, zip_uint64_t& size);

}  // namespace SaviEngine
