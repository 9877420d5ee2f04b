/*
 * Fetches a URL into an ostream, over libcurl or by reading a local file. Get parses the URL,
 * picks a request kind by scheme and repeats it up to the given number of attempts. Each request
 * builds a fresh CTransferHandle, and SetTarget wires in the URL, the redirect protocols and the
 * callbacks of a Transfer that lives for the whole Get. ConfiguredRequest adds proxy and TLS trust
 * settings. Perform turns libcurl's outcome into text, and Fail keeps the latest failure text for
 * LastError.
 */
#include "updater/transfer/HttpClient.h"

#include "common/base/Version.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <strings.h>

#include "common/base/ExceptionBase.h"
#include "common/files/SimpleFile.h"
#include "common/text/StringConversion.h"
#include "common/text/StringFormat.h"
#include "updater/transfer/TrustStoreLookup.h"

namespace PalderSoftware {
namespace {

// Protocols a request may start on. Redirects are limited to kRedirectProtocols, which leaves out
// file, so a server cannot redirect a request into local files.
constexpr const char* kAllowedProtocols = "http,https,ftp,file";
constexpr const char* kRedirectProtocols = "http,https,ftp";
// libcurl chooses among these methods when the proxy asks for authentication.
constexpr long kProxyAuthMethods = CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM | CURLAUTH_DIGEST_IE;

}  // namespace

// One easy handle with its error buffer, for one attempt.
class CTransferHandle {
 public:
  // Failures here throw std::runtime_error rather than an ExceptionBase. The low-speed pair ends a
  // transfer that stays under lowSpeedLimit bytes per second for lowSpeedTime seconds.
  CTransferHandle(const std::string& userAgent, long lowSpeedLimit, long lowSpeedTime, long maxRedirects) {
    if (!CurlGlobalInit() || !(m_curl = curl_easy_init()))
      throw std::runtime_error("Libcurl not initialised, or returned NULL handle.");
    bool ok = curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, kAllowedProtocols) == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, m_error) == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 1L) == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_LIMIT, lowSpeedLimit) == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_TIME, lowSpeedTime) == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate") == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_HTTP_CONTENT_DECODING, 1L) == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL)) == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_MAXREDIRS, maxRedirects) == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_USERAGENT, userAgent.c_str()) == CURLE_OK;
    if (!ok) {
      // A constructor that throws gets no destructor call, so the handle is released here.
      curl_easy_cleanup(m_curl);
      throw std::runtime_error("Failed to initialise libcurl handle.");
    }
  }
  ~CTransferHandle() { curl_easy_cleanup(m_curl); }
  // Two copies would clean up the same handle twice, and libcurl holds the address of m_error
  // inside this object.
  CTransferHandle(const CTransferHandle&) = delete;
  CTransferHandle& operator=(const CTransferHandle&) = delete;

  CURL* Curl() const { return m_curl; }
  std::string ErrorText() const { return m_error; }

 private:
  CURL* m_curl = nullptr;
  // Zero-filled so that ErrorText returns an empty string when libcurl wrote nothing; Perform then
  // falls back to curl_easy_strerror.
  char m_error[CURL_ERROR_SIZE] = {};
};

namespace {

// libcurl calls this for each TLS context before the handshake, and the machine's trust store is
// added to that context's certificate store. It returns OK even when the context has no store.
CURLcode AddTrustStore(CURL*, void* sslContext, void*) {
  if (X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext))) AddTrustStoreLookup(store);
  return CURLE_OK;
}

}  // namespace

// The function-local static runs curl_global_init once, even with concurrent callers. A failure is
// remembered and not retried. Cleanup is registered only after a successful init.
bool CurlGlobalInit() {
  static const bool initialised = [] {
    bool ok = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    if (ok) std::atexit(curl_global_cleanup);
    return ok;
  }();
  return initialised;
}

// One per Get, reused by every attempt and request kind. bytes is not reset between attempts.
struct HttpClient::Transfer {
  Transfer(std::ostream& out, ProgressCallback callback, const void* data)
      : output(out), progress(callback), progressData(data) {}
  std::ostream& output;
  ProgressCallback progress;
  const void* progressData;
  double bytes = 0;
  std::chrono::steady_clock::time_point lastProgress = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastLook = std::chrono::steady_clock::now();
  long responseCode = 0;
  // Set for a request that started on https: every response must come over
  // https too, whatever a redirect says. leftTo names the address that broke it.
  bool httpsOnly = false;
  std::string leftTo;

  // Every response's header lines pass here before its body: a response from
  // an address the request may not reach ends the transfer unread.
  static size_t Header(char*, size_t size, size_t count, void* context) {
    auto* self = static_cast<Transfer*>(context);
    // Requests that did not start on https, and any header arriving before SetTarget has set
    // handle, pass unchecked.
    if (!self->httpsOnly || !self->handle) return size * count;
    char* effective = nullptr;
    // The effective URL is the current one after redirects. Returning a count other than size
    // times count makes libcurl fail the transfer, and Perform then reports leftTo.
    if (curl_easy_getinfo(self->handle, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || !effective ||
        strncasecmp(effective, "https://", 8) != 0) {
      self->leftTo = effective ? effective : "";
      return 0;
    }
    return size * count;
  }
  // Set by SetTarget so that Header can ask for the effective URL.
  CURL* handle = nullptr;

  // libcurl's own progress report, which also comes while nothing arrives:
  // the callback is asked at most every kLookInterval whether to go on, so a
  // stalled transfer can be stopped too.
  static int Look(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Transfer*>(context);
    auto now = std::chrono::steady_clock::now();
    // libcurl calls this many times a second. Calls closer than kLookInterval to the last one that
    // asked return 0 without asking.
    if (now - self->lastLook < kLookInterval) return 0;
    self->lastLook = now;
    // A nonzero answer from the callback aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which
    // Perform reports as kAbortedText.
    return self->progress(self->bytes, self->progressData) != 0 ? 1 : 0;
  }
  static constexpr std::chrono::milliseconds kLookInterval{100};

  static size_t Write(char* data, size_t size, size_t count, void* context) {
    auto* self = static_cast<Transfer*>(context);
    size_t length = size * count;
    self->output.write(data, static_cast<std::streamsize>(length));
    // A stream that refused the bytes, such as a full bounded buffer, makes the write callback
    // return 0, and libcurl stops with a write error.
    if (!self->output) return 0;
    if (self->progress) {
      self->bytes += static_cast<double>(length);
      auto now = std::chrono::steady_clock::now();
      // Between the calls from Look, the callback is asked at most once a second while data flows;
      // the bytes counted here are also what Look reports.
      if (now - self->lastProgress >= std::chrono::seconds(1)) {
        self->lastProgress = now;
        if (self->progress(self->bytes, self->progressData) != 0) return 0;
      }
    }
    return length;
  }
};

// Builds the product name followed by major.minor.patch from the version macros; major 2, minor 5
// and patch 1 give 2.5.1.
std::string TransferOptions::DefaultUserAgent() {
  return "Vexgard " + std::to_string(VEXGARD_VERSION_MAJOR) + "." + std::to_string(VEXGARD_VERSION_MINOR) + "." +
         std::to_string(VEXGARD_VERSION_PATCH);
}

HttpClient::HttpClient(TransferOptions options) : m_options(std::move(options)) {}

// Each failure overwrites the last, so after several attempts LastError reports the final one.
void HttpClient::Fail(const std::string& text) { m_lastError = Utf8ToWide(text); }

bool HttpClient::Get(const std::wstring& url, std::ostream& output, int attempts, ProgressCallback progress,
                     const void* progressData) {
  std::string narrow = WideToUtf8(url);
  std::optional<ParsedUrl> parsed = ParsedUrl::Parse(narrow);
  // A URL that does not parse, or has an unknown scheme, fails before any attempt is made.
  if (!parsed) {
    Fail("Invalid URL <" + narrow + ">");
    return false;
  }
  if (parsed->schemeCode == ParsedUrl::kNone) {
    Fail("Unsupported protocol <" + narrow + ">");
    return false;
  }
  Transfer transfer(output, progress, progressData);
  // With attempts of 0 or less, nothing is tried and false is returned with the previous error
  // text left in place.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    bool ok = false;
    switch (parsed->schemeCode) {
      // A file URL is read once, whatever the attempt count.
      case ParsedUrl::kFile: return CopyFile(*parsed, transfer);
      // FTP is tried first without the proxy settings, then through ConfiguredRequest; ok becomes
      // true as soon as one request succeeds.
      case ParsedUrl::kFtp:
        if (m_options.proxy.mode == 1) {
          ok = PlainRequest(*parsed, transfer);
        } else {
          ok = PlainRequest(*parsed, transfer) || ConfiguredRequest(*parsed, transfer);
        }
        if (!ok) ok = ConfiguredRequest(*parsed, transfer);
        break;
      // http and https always go through ConfiguredRequest, so proxy settings and trust store
      // apply.
      default: ok = ConfiguredRequest(*parsed, transfer); break;
    }
    if (ok) return true;
  }
  return false;
}

namespace {

constexpr const char* kAbortedText = "Operation aborted by progress callback";

// Performs and turns the outcome into the updater's words; "" on success.
std::string Perform(CTransferHandle& handle, const ProxyConfig& proxy, long& code, const std::string& leftTo) {
  code = 0;
  CURLcode result = curl_easy_perform(handle.Curl());
  if (result == CURLE_ABORTED_BY_CALLBACK) return kAbortedText;
  long redirects = 0;
  char* effective = nullptr;
  // When the redirect protocol list refuses a redirect, libcurl reports
  // CURLE_UNSUPPORTED_PROTOCOL. A redirect count above 0 tells this apart from an unsupported URL
  // in the request itself.
  if (leftTo.empty() && result == CURLE_UNSUPPORTED_PROTOCOL &&
      curl_easy_getinfo(handle.Curl(), CURLINFO_REDIRECT_COUNT, &redirects) == CURLE_OK && redirects > 0)
    curl_easy_getinfo(handle.Curl(), CURLINFO_EFFECTIVE_URL, &effective);
  if (!leftTo.empty() || effective)
    return "Request failed: a redirect to <" + (leftTo.empty() ? std::string(effective) : leftTo) +
           "> leaves the protocols allowed here";
  if (result == CURLE_OK) {
    if (curl_easy_getinfo(handle.Curl(), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
      return "Request failed: Failed to get response code: " + handle.ErrorText();
    // HTTP 404 gives "Response code: 404 returned."
    if (code >= 400) return FormatString("Request failed: Response code: %ld returned.", code);
    return "";
  }
  std::string text = handle.ErrorText();
  if (text.empty()) text = curl_easy_strerror(result);
  // A certificate that the trust store does not vouch for gets a pointer to help text.
  if (result == CURLE_PEER_FAILED_VERIFICATION)
    return "Request failed, please see Quarrix Knowledge Base article Q13703. " + text;
  // Too many redirects while a proxy mode other than 1 is set points the user at the proxy
  // settings.
  if (result == CURLE_TOO_MANY_REDIRECTS && proxy.mode != 1)
    return "Request failed, please check your proxy settings. " + text;
  return "Request failed: " + text;
}

}  // namespace

bool HttpClient::SetTarget(CTransferHandle& handle, const ParsedUrl& url, Transfer& transfer) {
  // The URL is rebuilt from its parsed parts rather than taken as given.
  std::string rebuilt = url.Rebuild();
  if (curl_easy_setopt(handle.Curl(), CURLOPT_URL, rebuilt.c_str()) != CURLE_OK) {
    Fail("Failed to parse url: " + handle.ErrorText());
    return false;
  }
  // A request that started on https stays on https: a redirect may not take
  // it past the trust store.
  const char* redirects = url.schemeCode == ParsedUrl::kHttps ? "https" : kRedirectProtocols;
  if (curl_easy_setopt(handle.Curl(), CURLOPT_REDIR_PROTOCOLS_STR, redirects) != CURLE_OK) {
    Fail("Failed to set the redirect protocols: " + handle.ErrorText());
    return false;
  }
  transfer.handle = handle.Curl();
  transfer.httpsOnly = url.schemeCode == ParsedUrl::kHttps;
  // Cleared for each request, so a previous attempt's value cannot reach Perform.
  transfer.leftTo.clear();
  if (curl_easy_setopt(handle.Curl(), CURLOPT_HEADERDATA, &transfer) != CURLE_OK ||
      curl_easy_setopt(handle.Curl(), CURLOPT_HEADERFUNCTION, &Transfer::Header) != CURLE_OK ||
      curl_easy_setopt(handle.Curl(), CURLOPT_WRITEDATA, &transfer) != CURLE_OK ||
      curl_easy_setopt(handle.Curl(), CURLOPT_WRITEFUNCTION, &Transfer::Write) != CURLE_OK ||
      (transfer.progress && (curl_easy_setopt(handle.Curl(), CURLOPT_XFERINFODATA, &transfer) != CURLE_OK ||
                             curl_easy_setopt(handle.Curl(), CURLOPT_XFERINFOFUNCTION, &Transfer::Look) != CURLE_OK ||
                             curl_easy_setopt(handle.Curl(), CURLOPT_NOPROGRESS, 0L) != CURLE_OK))) {
    Fail("Failed to set request callback: " + handle.ErrorText());
    return false;
  }
  return true;
}

// Sets no proxy or TLS options; libcurl's defaults apply. Get uses this only for FTP.
bool HttpClient::PlainRequest(const ParsedUrl& url, Transfer& transfer) {
  CTransferHandle handle(m_options.userAgent, m_options.lowSpeedLimit, m_options.lowSpeedTime, m_options.maxRedirects);
  if (!SetTarget(handle, url, transfer)) return false;
  std::string failure = Perform(handle, m_options.proxy, transfer.responseCode, transfer.leftTo);
  if (!failure.empty()) Fail(failure);
  return failure.empty();
}

bool HttpClient::ConfiguredRequest(const ParsedUrl& url, Transfer& transfer) {
  CTransferHandle handle(m_options.userAgent, m_options.lowSpeedLimit, m_options.lowSpeedTime, m_options.maxRedirects);
  CURL* curl = handle.Curl();
  bool proxyOk = true;
  // Mode 0 always fails. Mode 1 sets an empty proxy string, which tells libcurl to use no proxy at
  // all. Any other mode uses host, and port only when it is above 0.
  if (m_options.proxy.mode == 0) {
    Fail("Microsoft registry pre-configured proxy access is not supported.");
    proxyOk = false;
  } else if (m_options.proxy.mode == 1) {
    proxyOk = curl_easy_setopt(curl, CURLOPT_PROXY, "") == CURLE_OK;
  } else {
    std::string host = WideToUtf8(m_options.proxy.host);
    proxyOk = curl_easy_setopt(curl, CURLOPT_PROXY, host.c_str()) == CURLE_OK &&
              (m_options.proxy.port <= 0 || curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(m_options.proxy.port)) == CURLE_OK);
    if (proxyOk && m_options.proxy.authenticate) {
      // Sent as user:password, together with the methods in kProxyAuthMethods.
      std::string credentials = WideToUtf8(m_options.proxy.user) + ":" + WideToUtf8(m_options.proxy.password);
      proxyOk = curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, credentials.c_str()) == CURLE_OK &&
                curl_easy_setopt(curl, CURLOPT_PROXYAUTH, kProxyAuthMethods) == CURLE_OK;
    }
  }
  if (!proxyOk) {
    Fail("Failed to set proxy details: " + handle.ErrorText() + ".");
    return false;
  }
  // The target is set only after the proxy settings succeed, so a bad proxy fails before any
  // request is made.
  if (!SetTarget(handle, url, transfer)) return false;
  {
    // Trust comes from the machine's trust store alone: libcurl's own CA file
    // and folder are switched off, the lookup is added to each TLS context
    // (also for a plain request that a redirect takes to https).
    bool tlsOk = curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &AddTrustStore) == CURLE_OK &&
                 (!m_options.proxy.skipHostCheck || curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L) == CURLE_OK) &&
                 (!m_options.proxy.skipPeerCheck || curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L) == CURLE_OK);
    // Verification of host name and peer is switched off only when skipHostCheck or skipPeerCheck
    // is set.
    if (!tlsOk) {
      Fail("Failed to initalise SSL: " + handle.ErrorText());
      return false;
    }
  }
  std::string failure = Perform(handle, m_options.proxy, transfer.responseCode, transfer.leftTo);
  if (!failure.empty()) Fail(failure);
  return failure.empty();
}

// Serves file URLs without libcurl. The path is URL-decoded, so %20 becomes a space, and read in 1
// KiB blocks until a read returns 0. The callback is asked after every block, without the
// one-second spacing. Exceptions from CSimpleFile become the failure text, and responseCode is
// left untouched.
bool HttpClient::CopyFile(const ParsedUrl& url, Transfer& transfer) {
  try {
    CSimpleFile file(UrlDecode(url.path));
    char block[1024];
    for (;;) {
      DWORD read = file.Read(block, sizeof block);
      if (read == 0) return true;
      transfer.output.write(block, read);
      if (!transfer.output) {
        Fail("Write error");
        return false;
      }
      transfer.bytes += read;
      if (transfer.progress && transfer.progress(transfer.bytes, transfer.progressData) != 0) {
        Fail(kAbortedText);
        return false;
      }
    }
  } catch (const ExceptionBase& e) {
    Fail(e.Message());
    return false;
  }
}

}  // namespace PalderSoftware
