// The HTTP transfer against real servers on loopback: the update server over
// HTTPS with a test CA in the machine root's trust store, and tinyproxy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/text/StringConversion.h"
#include "support/TempRoot.h"
#include "support/TestServers.h"
#include "updater/transfer/HttpClient.h"

using namespace PalderSoftware;
using namespace VexgardTest;

namespace {

// Converts the client's wide error text to UTF-8, so gtest can compare it with narrow literals and
// print it on failure.
std::string Text(const std::wstring& w) { return WideToUtf8(w); }

TEST(ParsedUrl, ChecksAndRebuildsUrls) {
  // Each case gives whether Parse accepts the URL, the scheme code it reports, and the text
  // Rebuild must produce. A null rebuilt skips that check.
  struct Case {
    const char* url;
    bool matches;
    ParsedUrl::Scheme scheme;
    const char* rebuilt;
  };
  // Worked cases: "HTTPS" in capitals parses but has scheme kNone. "%7e" comes back as "~" while
  // "%2F" stays encoded. An empty user part before "@" is dropped, and a second "@" makes the URL
  // invalid.
  const Case cases[] = {
      {"https://updates.example:8443/vexfetch/?version=1.1.5.1710&bit=64", true, ParsedUrl::kHttps,
       "https://updates.example:8443/vexfetch/?version=1.1.5.1710&bit=64"},
      {"http://user:pw@host/a%7eb/c%2Fd/", true, ParsedUrl::kHttp, "http://user:pw@host/a~b/c%2Fd/"},
      {"HTTPS://host/x", true, ParsedUrl::kNone, nullptr},
      {"ftp://host/pub/file.zip#part", true, ParsedUrl::kFtp, "ftp://host/pub/file.zip#part"},
      {"file:///tmp/x.zip", false, ParsedUrl::kNone, nullptr},  // no host part
      {"http:/host/x", false, ParsedUrl::kNone, nullptr},
      {"http://host/with space", false, ParsedUrl::kNone, nullptr},
      {"http://host/with\ttab", false, ParsedUrl::kNone, nullptr},
      {"http://host", true, ParsedUrl::kHttp, "http://host"},
      {"http://@host/x", true, ParsedUrl::kHttp, "http://host/x"},
      {"http://@@evil/x", false, ParsedUrl::kNone, nullptr},  // a host holds no "@"
  };
  for (const auto& c : cases) {
    auto parsed = ParsedUrl::Parse(c.url);
    // ASSERT stops at the first case whose acceptance differs. Rejected URLs then skip the scheme
    // and rebuild checks through the continue.
    ASSERT_EQ(parsed.has_value(), c.matches) << c.url;
    if (!parsed) continue;
    EXPECT_EQ(parsed->schemeCode, c.scheme) << c.url;
    if (c.rebuilt) {
      EXPECT_EQ(parsed->Rebuild(), c.rebuilt) << c.url;
    }
  }
  // Traced: "%2541%41" decodes once to "%41A", again to "AA", and a third pass changes nothing, so
  // the result is "AA".
  EXPECT_EQ(UrlDecode("%2541%41"), "AA") << "decoding repeats until nothing changes";
  // The space and "/" are encoded, and "~" is left as it is.
  EXPECT_EQ(UrlEncode("a b/~"), "a%20b%2F~");
}

TEST(HttpClient, RefusesBadUrlsWithTheWholeUrl) {
  HttpClient client;
  std::ostringstream out;
  // Capital "HTTPS" is reported as an unsupported protocol, like gopher, while a single slash or a
  // space makes an invalid URL. Every message quotes the whole URL in angle brackets.
  const std::pair<const wchar_t*, const char*> cases[] = {
      {L"HTTPS://updates.example/vexfetch/", "Unsupported protocol <HTTPS://updates.example/vexfetch/>"},
      {L"gopher://updates.example/x", "Unsupported protocol <gopher://updates.example/x>"},
      {L"https:/updates.example/vexfetch/", "Invalid URL <https:/updates.example/vexfetch/>"},
      {L"https://updates.example/vex fetch/", "Invalid URL <https://updates.example/vex fetch/>"},
  };
  for (const auto& [url, text] : cases) {
    // The same client is reused, so LastError must reflect the latest Get and not an earlier one.
    EXPECT_FALSE(client.Get(url, out));
    EXPECT_EQ(Text(client.LastError()), text);
  }
}

class HttpsServerTest : public ::testing::Test {
 protected:
  HttpsServerTest()
      : m_certificates(m_root / "ca"),
        m_content(WriteFile(m_root / "www/pkg/engine.zip", std::string(50000, 'E'))),
        m_server(m_root / "www", m_root / "server", &m_certificates) {}

  // A path without "://" becomes a URL on the fixture's server, and a full URL is used as it is.
  // Each call builds a new client from the given proxy and low-speed time, and keeps the body and
  // the error text for the test to check.
  bool Get(const std::string& path, std::string& body, const ProxyConfig& proxy, long lowSpeedTime = 180) {
    TransferOptions options;
    options.proxy = proxy;
    options.lowSpeedTime = lowSpeedTime;
    HttpClient client(options);
    std::ostringstream out;
    bool ok = client.Get(Utf8ToWide(path.find("://") == std::string::npos ? m_server.Url(path) : path), out);
    body = out.str();
    m_lastError = Text(client.LastError());
    return ok;
  }

  TempRoot m_root;
  TestCertificates m_certificates;
  std::string m_content;
  UpdateServer m_server;
  ProxyConfig m_direct;
  std::string m_lastError;
};

TEST_F(HttpsServerTest, FetchesFollowsAndDecodes) {
  std::string body;
  ASSERT_TRUE(Get("/pkg/engine.zip", body, m_direct)) << m_lastError;
  EXPECT_EQ(body, std::string(50000, 'E'));
  // Three redirects stay within the limit of five that the seven-redirect case in
  // FailuresSayWhatHappened exceeds.
  ASSERT_TRUE(Get("/redirect/3/pkg/engine.zip", body, m_direct)) << m_lastError;
  EXPECT_EQ(body.size(), 50000u);
  ASSERT_TRUE(Get("/gzip/pkg/engine.zip", body, m_direct)) << m_lastError;
  EXPECT_EQ(body, std::string(50000, 'E')) << "a gzip answer arrives decoded";
}

TEST_F(HttpsServerTest, FailuresSayWhatHappened) {
  std::string body;
  EXPECT_FALSE(Get("/status/404", body, m_direct));
  EXPECT_EQ(m_lastError, "Request failed: Response code: 404 returned.");
  // Seven redirects exceed the client's maximum of five, so the message names that limit.
  EXPECT_FALSE(Get("/redirect/7/pkg/engine.zip", body, m_direct));
  EXPECT_EQ(m_lastError.rfind("Request failed: Maximum (5) redirects followed", 0), 0u) << m_lastError;
  EXPECT_FALSE(Get("/loop", body, m_direct));
  EXPECT_EQ(m_lastError.rfind("Request failed: ", 0), 0u) << m_lastError;
  // The connection ends before the whole body arrives, so the call fails and the body holds less
  // than 50000 bytes.
  EXPECT_FALSE(Get("/drop/pkg/engine.zip", body, m_direct));
  EXPECT_EQ(m_lastError.rfind("Request failed: ", 0), 0u) << m_lastError;
  EXPECT_LT(body.size(), 50000u);
  // The port comes from FreePort, and no server of this test listens on it, so the failure comes
  // from the connection itself.
  EXPECT_FALSE(Get("https://127.0.0.1:" + std::to_string(FreePort()) + "/x", body, m_direct));
  EXPECT_EQ(m_lastError.rfind("Request failed: ", 0), 0u) << m_lastError;
}

// The server's /to/ path redirects to the URL written after it. Here the target is the plain HTTP
// server.
TEST_F(HttpsServerTest, ARequestOnHttpsNeverFollowsARedirectToPlainHttp) {
  UpdateServer plain(m_root / "www", m_root / "plain");
  std::string body;
  std::string target = plain.Url("/pkg/engine.zip");
  EXPECT_FALSE(Get(m_server.Url("/to/" + target), body, m_direct));
  EXPECT_EQ(m_lastError, "Request failed: a redirect to <" + target + "> leaves the protocols allowed here");
  EXPECT_TRUE(body.empty());
  // Requests() lists what the plain server received, so an empty list shows that the redirect was
  // refused before any connection was made.
  EXPECT_TRUE(plain.Requests().empty()) << "the plain server was never asked";
  // From https to https is fine, and plain http may still go to https.
  ASSERT_TRUE(Get(m_server.Url("/to/" + m_server.Url("/pkg/engine.zip")), body, m_direct)) << m_lastError;
  // A plain HTTP request that is redirected to HTTPS is still followed.
  ASSERT_TRUE(Get(plain.Url("/to/" + m_server.Url("/pkg/engine.zip")), body, m_direct)) << m_lastError;
}

// The untrusted server's certificate must be refused. That failure starts with a fixed pointer to
// a knowledge-base article, not with the generic "Request failed: ".
TEST_F(HttpsServerTest, TrustComesFromTheMachineStoreOnly) {
  UpdateServer untrusted(m_root / "www", m_root / "server2", &m_certificates, true);
  std::string body;
  EXPECT_FALSE(Get(untrusted.Url("/pkg/engine.zip"), body, m_direct));
  EXPECT_EQ(m_lastError.rfind("Request failed, please see Quarrix Knowledge Base article Q13703. ", 0), 0u)
      << m_lastError;

  // Without the test CA in the store the good server is not trusted either,
  // whatever the system's own CA bundle holds.
  std::filesystem::remove(m_root / "etc/ssl/certs/vexgard-test-ca.pem");
  // With the test CA file removed from the root's store, the fixture's own server fails in the
  // same way. This shows that no other bundle is consulted.
  EXPECT_FALSE(Get("/pkg/engine.zip", body, m_direct));
  EXPECT_EQ(m_lastError.rfind("Request failed, please see Quarrix Knowledge Base article Q13703. ", 0), 0u)
      << m_lastError;
}

TEST_F(HttpsServerTest, LowSpeedRuleEndsAStalledTransfer) {
  std::string body;
  auto start = std::chrono::steady_clock::now();
  // A low-speed time of 1 second makes a transfer that has stalled fail in well under 10 seconds,
  // where the default of 180 would not.
  EXPECT_FALSE(Get("/stall", body, m_direct, 1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(m_lastError.rfind("Request failed: Operation too slow", 0), 0u) << m_lastError;
}

TEST_F(HttpsServerTest, DirectModeIgnoresProxiesInTheEnvironment) {
  // Every usual proxy variable points at an unused port. A successful Get shows that direct mode
  // ignored them all.
  std::string dead = "http://127.0.0.1:" + std::to_string(FreePort());
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::setenv(name, dead.c_str(), 1);
  std::string body;
  bool ok = Get("/pkg/engine.zip", body, m_direct);
  // The variables are unset before the assertion, so a failing check cannot leave them set for
  // later tests.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
  EXPECT_TRUE(ok) << m_lastError;
}

TEST_F(HttpsServerTest, ThroughAProxyWithAndWithoutCredentials) {
  ForwardProxy open(m_root / "proxy-open");
  ProxyConfig viaOpen;
  viaOpen.SetProxy(L"127.0.0.1", open.Port());
  std::string body;
  // HTTPS through a proxy uses CONNECT, which the proxy's log must show.
  ASSERT_TRUE(Get("/pkg/engine.zip", body, viaOpen)) << m_lastError;  // https through CONNECT
  EXPECT_EQ(body.size(), 50000u);
  EXPECT_NE(open.Log().find("CONNECT"), std::string::npos) << open.Log();

  ForwardProxy guarded(m_root / "proxy-auth", "alice", "s3cret");
  ProxyConfig withCredentials;
  withCredentials.SetAuthenticatedProxy(L"127.0.0.1", guarded.Port(), L"alice", L"s3cret");
  ASSERT_TRUE(Get("/pkg/engine.zip", body, withCredentials)) << m_lastError;
  ProxyConfig wrong;
  wrong.SetAuthenticatedProxy(L"127.0.0.1", guarded.Port(), L"alice", L"guess");
  EXPECT_FALSE(Get("/pkg/engine.zip", body, wrong));
  EXPECT_EQ(m_lastError.rfind("Request failed: ", 0), 0u) << m_lastError;
  // A proxy that asks for credentials refuses both a wrong password and no credentials at all.
  ProxyConfig none;
  none.SetProxy(L"127.0.0.1", guarded.Port());
  EXPECT_FALSE(Get("/pkg/engine.zip", body, none));

  ProxyConfig system;
  // A proxy config with mode 0 fails before any request, and its details text is empty.
  system.mode = 0;
  EXPECT_FALSE(Get("/pkg/engine.zip", body, system));
  EXPECT_EQ(m_lastError, "Failed to set proxy details: .");
}

// The same /loop redirect fails both times. Through a proxy, the message adds a hint to check the
// proxy settings, and the proxy's log shows that the request really went through it.
TEST(HttpClient, RedirectLoopsBlameTheProxyOnlyWhenThereIsOne) {
  TempRoot root;
  WriteFile(root / "www/index.xml", "<x/>");
  UpdateServer plain(root / "www", root / "server");
  ForwardProxy proxy(root / "proxy");
  TransferOptions viaProxy;
  viaProxy.proxy.SetProxy(L"127.0.0.1", proxy.Port());
  std::ostringstream out;
  HttpClient directClient;
  EXPECT_FALSE(directClient.Get(Utf8ToWide(plain.Url("/loop")), out));
  EXPECT_EQ(Text(directClient.LastError()).rfind("Request failed: Maximum (5) redirects followed", 0), 0u);
  HttpClient proxyClient(viaProxy);
  EXPECT_FALSE(proxyClient.Get(Utf8ToWide(plain.Url("/loop")), out));
  EXPECT_EQ(Text(proxyClient.LastError()).rfind("Request failed, please check your proxy settings. Maximum (5)", 0), 0u)
      << Text(proxyClient.LastError());
  EXPECT_NE(proxy.Log().find("/loop"), std::string::npos);
}

TEST(HttpClient, CopiesLocalFilesAndReportsWriteFailures) {
  TempRoot root;
  std::string path = WriteFile(root / "pkg/ides.zip", std::string(3000, 'I'));
  HttpClient client;
  std::ostringstream out;
  ASSERT_TRUE(client.Get(Utf8ToWide("file://localhost" + path), out)) << Text(client.LastError());
  EXPECT_EQ(out.str(), std::string(3000, 'I'));
  EXPECT_FALSE(client.Get(Utf8ToWide("file://localhost" + root / "missing.zip"), out));
  EXPECT_EQ(Text(client.LastError()).rfind("CSimpleFile: " + root / "missing.zip" + " - ", 0), 0u)
      << Text(client.LastError());
  std::ostringstream broken;
  // With badbit set, every write to the stream fails, even though the file itself can be read.
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(client.Get(Utf8ToWide("file://localhost" + path), broken));
  EXPECT_EQ(Text(client.LastError()), "Write error");
}

}  // namespace
