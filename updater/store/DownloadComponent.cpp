#include "updater/store/DownloadComponent.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cwctype>
#include <streambuf>

#include "common/platform/ErrorText.h"
#include "common/platform/SafeOpen.h"
#include "common/base/PalderException.h"
#include "common/files/SimpleFile.h"
#include "common/text/StringConversion.h"
#include "common/platform/Win32Errors.h"
#include "updater/transfer/HttpClient.h"
#include "updater/transfer/Md5File.h"
#include "common/text/SafeText.h"
#include "updater/context/KillPoint.h"
#include "updater/context/UpdateJob.h"

namespace PalderSoftware {
namespace {

bool SameChecksum(const std::string& digest, const std::wstring& checksum) {
  return strcasecmp(digest.c_str(), WideToUtf8(checksum).c_str()) == 0;
}

// An output stream into a file that only the service may read (mode 0600),
// opened without following a link planted at its name.
class CPrivateFileBuffer : public std::streambuf {
 public:
  // killPoint is the point of KillPoint reached once the first bytes are written.
  // At most limit bytes are written; more ends the transfer (Overflowed).
  CPrivateFileBuffer(const std::string& path, std::string killPoint, unsigned long long limit)
      : m_killPoint(std::move(killPoint)), m_limit(limit), m_fd(OpenRegularFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600)) {
    if (m_fd >= 0 && ::fchmod(m_fd, 0600) != 0) Close();
  }
  bool Overflowed() const { return m_overflowed; }
  ~CPrivateFileBuffer() override { Close(); }
  bool IsOpen() const { return m_fd >= 0; }
  // The errno of the first failed write (ENOSPC for a full disk), 0 if none.
  int WriteError() const { return m_writeError; }
  // False when the file could not be written whole.
  bool Finish() {
    bool ok = m_fd >= 0 && m_writeError == 0 && ::fsync(m_fd) == 0;
    if (!ok && m_writeError == 0) m_writeError = errno;
    Close();
    return ok;
  }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    if (static_cast<unsigned long long>(size) > m_limit - m_written) {
      m_overflowed = true;
      return 0;
    }
    m_written += static_cast<unsigned long long>(size);
    std::streamsize done = 0;
    while (done < size && m_writeError == 0) {
      ssize_t n = ::write(m_fd, data + done, static_cast<size_t>(size - done));
      if (n > 0) {
        done += n;
        KillPoint(m_killPoint.c_str());
      } else if (n < 0 && errno != EINTR) {
        m_writeError = errno;
      }
    }
    return done;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }

 private:
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  std::string m_killPoint;
  unsigned long long m_limit;
  unsigned long long m_written = 0;
  bool m_overflowed = false;
  int m_fd;
  int m_writeError = 0;
};

// Package URLs come from the update server: only the web's own schemes may
// reach the network, never the local file system or ftp.
void CheckPackageScheme(const std::wstring& url) {
  size_t colon = url.find(L':');
  if (colon == std::wstring::npos || colon == 0) return;  // no scheme: the client says why it is no URL
  std::wstring scheme = url.substr(0, colon);
  for (wchar_t c : scheme)
    if (!iswalnum(c) && c != L'+' && c != L'-' && c != L'.') return;
  if (scheme != L"http" && scheme != L"https")
    throw CPalderException::Format("Download failed: a package may only be fetched over http or https <%s>",
                                   SafeText(WideToUtf8(url)).c_str());
}

}  // namespace

bool FileHasChecksum(const std::wstring& path, const std::wstring& checksum) {
  CSimpleFile file;
  if (!file.OpenExisting(path, GENERIC_READ, FILE_SHARE_READ)) return false;
  return SameChecksum(Md5File(file), checksum);
}

void DownloadComponent(const UpdateJob& job, HttpClient& client, const ComponentInfo& component) {
  // A package is never larger than stated, nor than what it may unpack to.
  unsigned long long limit = job.settings.maxUnpackedBytes;
  if (component.Size != 0 && component.Size < limit) limit = component.Size;
  std::string name = WideToUtf8(component.Name);
  job.report.SetStatusText(L"Downloading '" + component.Name + L"' ...");
  job.report.Log(kLogDetail, "Downloading: '%s'...", name.c_str());

  if (FileHasChecksum(component.LocalFile, component.Checksum)) {
    job.report.Log(kLogDetail, "     Cached: '%s'", name.c_str());
    return;
  }

  CheckPackageScheme(component.URL);
  std::string path = WideToUtf8(component.LocalFile);
  {
    CPrivateFileBuffer buffer(path, "download-" + WideToUtf8(component.Name), limit);
    if (!buffer.IsOpen()) throw CPalderException::Format("Cannot open file %s", path.c_str());
    std::ostream output(&buffer);
    bool got = client.Get(component.URL, output, 1, &StopWhenAborted, &job);
    bool written = buffer.Finish();
    if (!got || !written) {
      ::unlink(path.c_str());
      if (buffer.Overflowed())
        throw CPalderException::Format(
            "Download failed: the package '%s' is larger than %llu bytes (its stated size, or the limit of registry "
            "value MaxUnpackedMB)",
            SafeText(name).c_str(), limit);
      if (buffer.WriteError() != 0)
        throw CPalderException::Format("Download failed: cannot write %s - %s", path.c_str(),
                                       SystemDescription(Win32ErrorFromErrno(buffer.WriteError())).c_str());
      throw CPalderException::Format("Download failed: %s", WideToUtf8(client.LastError()).c_str());
    }
  }

  CSimpleFile file;
  if (!file.OpenExisting(component.LocalFile, GENERIC_READ, FILE_SHARE_READ))
    throw CPalderException::Format("Cannot validate download - file can't be opened. %s",
                                   SystemDescription(GetLastError()).c_str());
  if (!SameChecksum(Md5File(file), component.Checksum)) {
    // What failed its checksum is nothing to keep, let alone to unpack later.
    ::unlink(path.c_str());
    throw CPalderException(
        "Invalid checksum - this could be caused by a corrupted download or proxies that block certain files.");
  }
}

}  // namespace PalderSoftware
