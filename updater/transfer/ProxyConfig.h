#pragma once
// How an update check reaches the network: directly (mode 1, the default,
// which also ignores proxies named in the environment), or through an
// explicit proxy (mode 2), with or without credentials. Mode 0, the system's
// pre-configured proxy, is not supported.
#include <string>

namespace PalderSoftware {

struct ProxyConfig {
  int mode = 1;
  std::wstring host;
  int port = 8080;  // 0 or less leaves the port to libcurl
  bool authenticate = false;
  std::wstring user;
  std::wstring password;
  bool skipHostCheck = false;
  bool skipPeerCheck = false;

  void SetProxy(const std::wstring& proxyHost, int proxyPort) {
    mode = 2;
    host = proxyHost;
    port = proxyPort;
    authenticate = false;
  }
  void SetAuthenticatedProxy(const std::wstring& proxyHost, int proxyPort, const std::wstring& proxyUser,
                             const std::wstring& proxyPassword) {
    SetProxy(proxyHost, proxyPort);
    authenticate = true;
    user = proxyUser;
    password = proxyPassword;
  }
};

}  // namespace PalderSoftware
