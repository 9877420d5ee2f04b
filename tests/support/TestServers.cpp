/*
 * Starts helper servers as child processes for tests and waits until each is usable.
 * TestCertificates runs a shell script that makes certificates in a folder and may copy the CA
 * into the machine root's trust store; UpdateServer runs a Python server that writes the port it
 * chose into a file and logs requests; ForwardProxy writes a tinyproxy configuration on a probed
 * free port and waits until connections succeed. Each server owns its ChildProcess, so destroying
 * the server kills and reaps the process.
 */
#include "support/TestServers.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "support/RunTool.h"
#include "support/TempRoot.h"

namespace VexgardTest {
namespace {

// Scripts are found under tests/support of the VEXGARD_SOURCE_DIR tree, not relative to the
// working directory.
std::string Support(const std::string& name) { return std::string(VEXGARD_SOURCE_DIR) + "/tests/support/" + name; }

}  // namespace

TestCertificates::TestCertificates(const std::string& folder, bool trust) : m_folder(folder) {
  auto made = RunTool("/bin/bash", {Support("make_test_ca.sh"), folder});
  if (made.status != 0) throw std::runtime_error("make_test_ca.sh failed: " + made.err);
  if (trust) {
    // The store lies under VEXGARD_ROOT, so a TempRoot should exist first; with the variable
    // unset, the path becomes /etc/ssl/certs from the real root.
    const char* root = std::getenv("VEXGARD_ROOT");
    std::string store = std::string(root ? root : "") + "/etc/ssl/certs";
    std::filesystem::create_directories(store);
    // overwrite_existing lets a later certificate set in the same root replace the trusted CA.
    std::filesystem::copy_file(Path("ca.pem"), store + "/vexgard-test-ca.pem",
                               std::filesystem::copy_options::overwrite_existing);
  }
}

UpdateServer::UpdateServer(const std::string& documentRoot, const std::string& workFolder,
                           const TestCertificates* certificates, bool untrusted)
    : m_logPath(workFolder + "/server-requests.log"), m_https(certificates != nullptr) {
  std::filesystem::create_directories(workFolder);
  std::string portFile = workFolder + "/server.port";
  // An old port file is removed first, so the wait below sees only the file this server writes.
  std::filesystem::remove(portFile);
  std::vector<std::string> args = {Support("update_server.py"), "--root", documentRoot, "--port-file", portFile,
                                   "--log", m_logPath};
  if (certificates) {
    // untrusted changes only the certificate; the key is server.key in both cases.
    args.insert(args.end(), {"--cert", certificates->Path(untrusted ? "untrusted.pem" : "server.pem"), "--key",
                             certificates->Path("server.key")});
  }
  m_process = std::make_unique<ChildProcess>("/usr/bin/python3", args);
  // The default limit of WaitUntil (20 s) applies, and on timeout the server's output so far goes
  // into the exception.
  if (!WaitUntil([&] { return std::filesystem::exists(portFile); }))
    throw std::runtime_error("the update server did not start: " + m_process->Output());
  // stoi parses the leading digits, so a trailing newline in the file is ignored.
  m_port = std::stoi(ReadFile(portFile));
}

std::string UpdateServer::Url(const std::string& path) const {
  return std::string(m_https ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<std::string> UpdateServer::Requests() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(m_logPath));
  // Each line of the request log becomes one entry; a missing log gives an empty list.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Binding to port 0 lets the kernel pick an unused port, read back with getsockname; the socket is
// closed at once, so another process may take the port before it is used.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool AcceptsConnections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Only the result of connect matters; the socket is closed right away.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

ForwardProxy::ForwardProxy(const std::string& workFolder, const std::string& user, const std::string& password)
    : m_logPath(workFolder + "/tinyproxy.log") {
  std::filesystem::create_directories(workFolder);
  m_port = FreePort();
  std::string config = "Port " + std::to_string(m_port) +
                       "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                       "LogFile \"" + m_logPath + "\"\nLogLevel Connect\nDisableViaHeader Yes\n";
  // BasicAuth is added only for a non-empty user, with the password as given.
  if (!user.empty()) config += "BasicAuth " + user + " " + password + "\n";
  std::string configPath = WriteFile(workFolder + "/tinyproxy.conf", config);
  // -d keeps tinyproxy in the foreground, so the ChildProcess tracks the proxy itself.
  m_process = std::make_unique<ChildProcess>("/usr/bin/tinyproxy", std::vector<std::string>{"-d", "-c", configPath});
  // Ready once it accepts connections.
  bool ready = WaitUntil([&] { return AcceptsConnections(m_port); });
  if (!ready) throw std::runtime_error("tinyproxy did not start: " + m_process->Output());
}

std::string ForwardProxy::Log() const { return ReadFile(m_logPath); }

}  // namespace VexgardTest
