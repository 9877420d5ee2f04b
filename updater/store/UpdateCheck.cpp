/*
 * Runs one update check from start to end. It builds an HttpClient from the job's proxy settings
 * and fetches the update information into a bounded in-memory buffer. It passes the text through
 * VerifiedUpdateInformation and parses it; for a signed document, it refuses one issued before the
 * newest issue time stored in the product key. The engine and IDE packages are then downloaded
 * into the service's private directory and handed to DeployUpdate. CheckForUpdates wraps the whole
 * check, so an ExceptionBase from any step is reported rather than reaching the caller.
 */
#include "updater/store/UpdateCheck.h"

#include <sstream>
#include <streambuf>

#include "common/base/PalderException.h"
#include "common/files/PathNames.h"
#include "common/registry/ProductKey.h"
#include "common/registry/RegistryKey.h"
#include "common/text/StringConversion.h"
#include "common/base/VersionInfo.h"
#include "common/xml/XmlDocument.h"
#include "updater/store/DownloadComponent.h"
#include "updater/store/EngineDeployment.h"
#include "updater/transfer/HttpClient.h"
#include "updater/transfer/UpdateSignature.h"
#include "updater/store/UpdateInformation.h"
#include "updater/context/UpdateJob.h"
#include "common/text/SafeText.h"

namespace PalderSoftware {
namespace {

// Keeps at most a fixed number of bytes and fails past them, which ends the
// transfer.
class CBoundedBuffer : public std::streambuf {
 public:
  explicit CBoundedBuffer(size_t limit) : m_limit(limit) {}
  const std::string& Text() const { return m_text; }
  bool Overflowed() const { return m_overflowed; }

 protected:
  // All or nothing per chunk: a write that would pass the limit appends none of its bytes and
  // returns 0. The ostream then goes bad, which the transfer's write callback sees. With a limit
  // of 1048576 and 1048000 bytes kept, a 1000-byte chunk is refused.
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    if (m_text.size() + static_cast<size_t>(count) > m_limit) {
      m_overflowed = true;
      return 0;
    }
    m_text.append(data, static_cast<size_t>(count));
    return count;
  }
  // A single character goes through the same limit check. An eof passed in is answered with a
  // non-eof value, so it does not read as a failure.
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

 private:
  size_t m_limit;
  std::string m_text;
  // Lets Check tell a refused oversize body apart from other transfer failures.
  bool m_overflowed = false;
};

// A signed document is only as good as it is new: one replayed from before
// the newest accepted (to bring back older data) is refused. The time is kept
// in the product key.
void AcceptOnlyNewer(long long issued) {
  CRegistryKey key;
  key.Open(HKEY_LOCAL_MACHINE, ProductKey::kPath, KEY_READ | KEY_WRITE);
  std::wstring stored;
  // The default "0" applies when the value is absent. A stored value that does not parse also
  // counts as 0, so any issue time is then accepted.
  key.QueryString(ProductKey::kUpdateInfoIssued, stored, L"0");
  long long newest = 0;
  try {
    newest = std::stoll(stored);
  } catch (const std::exception&) {
    newest = 0;
  }
  // An equal time passes, so the same document can be fetched again. With 1700 stored, 1699
  // throws, 1700 passes without a write, and 1701 is stored.
  if (issued < newest)
    throw CPalderException::Format(
        "The update information was issued at %lld, before the newest accepted here (%lld): an older document "
        "replayed is refused",
        issued, newest);
  if (issued > newest) key.SetString(ProductKey::kUpdateInfoIssued, std::to_wstring(issued));
}

void Check(const UpdateJob& job) {
  job.report.SetStatusText(L"Checking for updates...");
  job.report.Log(kLogDetail, "Checking for updates...");

  TransferOptions options;
  options.lowSpeedTime = job.settings.lowSpeedTime;
  const JobSettings& settings = job.settings;
  // Converted only for the log lines below.
  std::string server = WideToUtf8(settings.proxyServer);
  // Three cases follow: no server means a direct connection; a server without a user means a plain
  // proxy; a server with a user means an authenticated proxy.
  if (settings.proxyServer.empty()) {
    job.report.Log(kLogDetail, "Connecting directly");
  } else if (settings.proxyUser.empty()) {
    job.report.Log(kLogDetail, "Connecting via proxy: %s:%d", server.c_str(), settings.proxyPort);
    options.proxy.SetProxy(settings.proxyServer, settings.proxyPort);
  } else {
    job.report.Log(kLogDetail, "Connecting via authenticated proxy: %s:%d", server.c_str(), settings.proxyPort);
    options.proxy.SetAuthenticatedProxy(settings.proxyServer, settings.proxyPort, settings.proxyUser,
                                        settings.proxyPassword);
  }
  HttpClient client(options);

  CVersionInfo version("Vexfetch");
  std::wstring url = job.settings.updateUrl + L"?version=" + Utf8ToWide(version.ProductVersion()) +
                     L"&bit=64";
  job.report.Log(kLogDetail, "Requesting update over URL: %s", WideToUtf8(url).c_str());

  CBoundedBuffer buffer(kMaxUpdateInfoBytes);
  std::ostream body(&buffer);
  // A single attempt. StopWhenAborted is called with the job so that an aborted job ends the
  // transfer.
  if (!client.Get(url, body, 1, &StopWhenAborted, &job)) {
    // After an overflow, the client's last error would only describe the failed write, so the size
    // limit is reported instead.
    if (buffer.Overflowed())
      throw CPalderException::Format("Cannot contact update server: the update information is larger than %zu bytes",
                                     kMaxUpdateInfoBytes);
    throw CPalderException::Format("Cannot contact update server: %s", WideToUtf8(client.LastError()).c_str());
  }

  // Only what a trusted key signed is read, when the machine trusts keys.
  bool wasSigned = false;
  std::string text = VerifiedUpdateInformation(buffer.Text(), &wasSigned);
  UpdateInformation information = ReadUpdateInformation(text);
  // Only signed documents are held to the stored issue time. A signed document without Issued has
  // time 0 and is refused once any newer time has been stored.
  if (wasSigned) AcceptOnlyNewer(information.issued);
  for (const std::wstring& name : information.unknownComponents)
    job.report.Log(kLogDetail, "Warning: found unknown component '%s' in update info.", WideToUtf8(name).c_str());
  if (information.hasLiveProtection)
    for (const auto& [name, value] : information.liveProtection) job.report.SetLiveProtectionValue(name, value);
  ComponentInfo& engine = information.engine;
  ComponentInfo& ide = information.ide;

  // Downloads go where only the service can write: nobody may swap a
  // package between its checksum and its extraction.
  std::wstring temp = job.settings.privateDirectory;
  engine.LocalFile = CombinePath(temp, std::wstring(L"engine.zip"));
  ide.LocalFile = CombinePath(temp, std::wstring(L"ides.zip"));
  DownloadComponent(job, client, engine);
  DownloadComponent(job, client, ide);
  // The engine is downloaded first, then the IDE package, then both are deployed; a failed
  // download throws before deployment.
  DeployUpdate(job, engine, ide);
}

}  // namespace

void CheckForUpdates(const UpdateJob& job) {
  // Only ExceptionBase is caught; other exception types pass through to the caller.
  try {
    Check(job);
  } catch (const ExceptionBase& e) {
    job.report.SetStatusText(L"Error: " + Utf8ToWide(e.Message()));
    job.report.Log(kLogDetail, "Vexfetch error: %s", e.Message().c_str());
    // The event-log text goes through SafeText; the status text and the text log get the message
    // as it is.
    job.report.EventLog().LogError("Vexfetch error: %s\r\n", SafeText(e.Message()).c_str());
  }
}

}  // namespace PalderSoftware
