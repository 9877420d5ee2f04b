#pragma once
// Fetches one URL into an output stream over libcurl: the URL checked by the
// updater's expressions first, the schemes file, ftp, http and https, three
// proxy modes, TLS trust from the machine's trust store alone, a low-speed
// abort instead of a total time-out, and a failure text in the updater's own
// words for every failure. Get never throws for a failed transfer; only a
// handle that cannot be created throws std::runtime_error.
#include <functional>
#include <ostream>
#include <string>

#include "updater/transfer/ParsedUrl.h"
#include "updater/transfer/ProxyConfig.h"

namespace PalderSoftware {

class CTransferHandle;

// How a client transfers; the defaults are the updater's own rules.
struct TransferOptions {
  ProxyConfig proxy;  // direct unless set
  std::string userAgent = DefaultUserAgent();
  // A transfer slower than lowSpeedLimit bytes a second for lowSpeedTime
  // seconds is abandoned (there is no total time-out).
  long lowSpeedLimit = 1;
  long lowSpeedTime = 180;
  long maxRedirects = 5;

  // "Vexgard MAJOR.MINOR.PATCH", from the build's one version.
  static std::string DefaultUserAgent();
};

class HttpClient {
 public:
  // Called with the bytes so far, about once a second while data arrives and
  // every tenth of a second while a transfer waits; non-zero stops the
  // transfer, which then fails with "Operation aborted by progress callback".
  using ProgressCallback = int (*)(double bytes, const void* data);

  explicit HttpClient(TransferOptions options = {});

  bool Get(const std::wstring& url, std::ostream& output, int attempts = 1, ProgressCallback progress = nullptr,
           const void* progressData = nullptr);
  const std::wstring& LastError() const { return m_lastError; }

 private:
  struct Transfer;
  // The URL and the write callback; false (with the error) when refused.
  bool SetTarget(CTransferHandle& handle, const ParsedUrl& url, Transfer& transfer);
  bool PlainRequest(const ParsedUrl& url, Transfer& transfer);
  bool ConfiguredRequest(const ParsedUrl& url, Transfer& transfer);
  bool CopyFile(const ParsedUrl& url, Transfer& transfer);
  void Fail(const std::string& text);

  TransferOptions m_options;
  std::wstring m_lastError;
};

// libcurl's process-wide set-up, run once; false when it failed.
bool CurlGlobalInit();

}  // namespace PalderSoftware
