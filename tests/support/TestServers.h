#pragma once
// Real servers for tests, started on loopback and stopped on destruction:
// a test certificate authority installed into the machine root's trust store,
// the scriptable update server (tests/support/update_server.py) over HTTP or
// HTTPS, and a forward proxy (tinyproxy), with or without basic
// authentication.
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace VexgardTest {

// Makes a CA and server certificates in `folder`; with `trust`, puts the CA
// into etc/ssl/certs under the current machine root.
class TestCertificates {
 public:
  TestCertificates(const std::string& folder, bool trust = true);
  std::string Path(const std::string& name) const { return m_folder + "/" + name; }

 private:
  std::string m_folder;
};

class UpdateServer {
 public:
  // Serves `documentRoot`; with certificates, over HTTPS with server.pem (or
  // untrusted.pem, signed by a CA nobody trusts).
  UpdateServer(const std::string& documentRoot, const std::string& workFolder,
               const TestCertificates* certificates = nullptr, bool untrusted = false);
  int Port() const { return m_port; }
  std::string Url(const std::string& path) const;
  // The request lines so far ("GET /path").
  std::vector<std::string> Requests() const;

 private:
  std::string m_logPath;
  bool m_https;
  int m_port = 0;
  std::unique_ptr<ChildProcess> m_process;
};

class ForwardProxy {
 public:
  ForwardProxy(const std::string& workFolder, const std::string& user = "", const std::string& password = "");
  int Port() const { return m_port; }
  // The proxy's log, to see which requests went through it.
  std::string Log() const;

 private:
  std::string m_logPath;
  int m_port = 0;
  std::unique_ptr<ChildProcess> m_process;
};

// A loopback port that was free a moment ago.
int FreePort();
// Whether something accepts connections on that loopback port.
bool AcceptsConnections(int port);

}  // namespace VexgardTest
