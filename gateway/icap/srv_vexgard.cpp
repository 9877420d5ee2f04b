// srv_vexgard: the c-icap service "vexgard". It scans every response body
// (RESPMOD) and every request body (REQMOD: uploads, forms) with the engine
// that Vexfetch publishes, through Vexscan.so loaded the way any gateway
// loads it, and answers each body by its verdict and the operator's policy.
//
// A body is spooled to a private file in c-icap's TmpDir and scanned once
// all of it has arrived. Small bodies are held whole: clean ones are answered
// 204 (the proxy keeps its own copy), blocked ones get a page. A body that
// grows past vexgard.TrickleAfter starts to flow to the client while it is
// still arriving, so that neither the client nor the proxy waits on a silent
// connection; the last vexgard.HoldBack bytes stay behind until the verdict,
// and a late detection ends the transfer, so that the client never receives
// the whole file. (Squid 5.7 stalls for good on a body of 64 KiB or more
// whose answer starts only after its end, so the default TrickleAfter stays
// below that.)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

extern "C" {
#include "c_icap/c-icap.h"
#include "c_icap/body.h"
#include "c_icap/commands.h"
#include "c_icap/debug.h"
#include "c_icap/header.h"
#include "c_icap/request.h"
#include "c_icap/service.h"
#include "c_icap/simple_api.h"
#include "c_icap/stats.h"
}

#include "gateway/common/PoolRefresher.h"
#include "gateway/common/ScannerPool.h"
#include "gateway/common/Verdict.h"
#include "gateway/icap/IcapText.h"

using VexgardGateway::Action;
using VexgardGateway::CScannerPool;
using VexgardGateway::Outcome;
using VexgardGateway::Verdict;

namespace {

// The service's directives (vexgard.NAME in c-icap.conf) and their defaults.
struct Settings {
  char* pluginPath = nullptr;    // default: <machine root>/opt/vexgard/Vexscan.so
  char* templateDir = nullptr;   // default: <machine root>/opt/vexgard/icap/templates
  VexgardGateway::Policy policy;  // NotScannable, ScanFailure: block
  ci_off_t maxObjectSize = 100 * 1024 * 1024;
  ci_off_t trickleAfter = 32 * 1024;
  ci_off_t holdBack = 64 * 1024;
  int allow204 = 1;
  int disinfect = 0;
  int previewSize = 4096;
  int versionCheckSeconds = 5;
};
Settings g_settings;

std::string PluginPath() {
  return g_settings.pluginPath ? g_settings.pluginPath : VexgardGateway::CScannerPlugin::InstalledPath("Vexscan.so");
}

std::string TemplateDir() {
  return g_settings.templateDir ? g_settings.templateDir
                                : VexgardGateway::CScannerPlugin::InstalledPath("icap/templates");
}

// Directive handlers: c-icap refuses the configuration when one answers 0.
int SetAction(const char* directive, const char** argv, void* setdata) {
  Action action;
  if (!argv || !argv[0] || !VexgardGateway::ParseAction(argv[0], action)) {
    ci_debug_printf(1, "vexgard: %s takes \"block\" or \"pass\"\n", directive);
    return 0;
  }
  *static_cast<Action*>(setdata) = action;
  return 1;
}

int SetPositiveInt(const char* directive, const char** argv, void* setdata) {
  char* end = nullptr;
  long value = argv && argv[0] ? std::strtol(argv[0], &end, 10) : 0;
  if (!argv || !argv[0] || *end || value < 1 || value > 1000000) {
    ci_debug_printf(1, "vexgard: %s takes a whole number from 1 to 1000000\n", directive);
    return 0;
  }
  *static_cast<int*>(setdata) = static_cast<int>(value);
  return 1;
}

// A size in bytes, with K, M or G for binary multiples; 0 is a size too
// (c-icap's own handler ignores it).
int SetSize(const char* directive, const char** argv, void* setdata) {
  char* end = nullptr;
  errno = 0;
  long long value = argv && argv[0] ? std::strtoll(argv[0], &end, 10) : -1;
  long long unit = 1;
  if (end && (*end == 'k' || *end == 'K')) unit = 1LL << 10;
  if (end && (*end == 'm' || *end == 'M')) unit = 1LL << 20;
  if (end && (*end == 'g' || *end == 'G')) unit = 1LL << 30;
  if (end && unit != 1) ++end;
  if (!argv || !argv[0] || !end || end == argv[0] || *end || errno || value < 0 || value > (1LL << 50) / unit) {
    ci_debug_printf(1, "vexgard: %s takes a size in bytes (with K, M or G for kibibytes, mebibytes, gibibytes)\n",
                    directive);
    return 0;
  }
  *static_cast<ci_off_t*>(setdata) = static_cast<ci_off_t>(value * unit);
  return 1;
}

struct ci_conf_entry g_directives[] = {
    {"PluginPath", &g_settings.pluginPath, ci_cfg_set_str, nullptr},
    {"TemplateDir", &g_settings.templateDir, ci_cfg_set_str, nullptr},
    {"NotScannable", &g_settings.policy.notScannable, SetAction, nullptr},
    {"ScanFailure", &g_settings.policy.failure, SetAction, nullptr},
    {"MaxObjectSize", &g_settings.maxObjectSize, SetSize, nullptr},
    {"TrickleAfter", &g_settings.trickleAfter, SetSize, nullptr},
    {"HoldBack", &g_settings.holdBack, SetSize, nullptr},
    {"Allow204", &g_settings.allow204, ci_cfg_onoff, nullptr},
    {"Disinfect", &g_settings.disinfect, ci_cfg_onoff, nullptr},
    {"PreviewSize", &g_settings.previewSize, SetPositiveInt, nullptr},
    {"VersionCheckInterval", &g_settings.versionCheckSeconds, SetPositiveInt, nullptr},
    {nullptr, nullptr, nullptr, nullptr}};

// Counters in c-icap's statistics ("c-icap-client -s info").
struct Counters {
  int scanned = -1, clean = -1, infected = -1, blocked = -1, disinfected = -1, notScannable = -1, errors = -1,
      bytes = -1;
};
Counters g_counters;

void Count(int id, int n = 1) {
  if (id >= 0) ci_stat_uint64_inc(id, n);
}

// The plug-in's log lines go to c-icap's debug log: its failures at level
// 1, its progress at 3 and its step-by-step detail at 6.
class CDebugLogger : public IScannerLogger {
 public:
  std::uint32_t GetVersion() override { return Vexscan::kLoggerVersion; }
  void Log(std::int32_t level, const char* format, ...) override {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) text[--length] = '\0';
    int mapped = level >= 2 ? 1 : level == 1 ? 3 : 6;
    if (mapped <= CI_DEBUG_LEVEL) {
      ci_debug_printf(mapped, "vexgard: plug-in: %s\n", text);
    }
  }
};
CDebugLogger g_logger;

// What one c-icap child process holds: the plug-in and its pool of scanner
// objects, made in the child at its start (never in the parent, whose
// objects the children would share) and released when the child stops.
struct ProcessState {
  std::mutex lock;
  pid_t pid = 0;
  CScannerPool* pool = nullptr;  // owned; released by ReleasePool
  std::string loadError;
  std::string istag;
  // Every VersionCheckInterval a fresh object, made on a thread of the
  // service's own (see CScannerPool::Refresh).
  std::unique_ptr<VexgardGateway::CPoolRefresher> refresher;
};
ProcessState g_process;
ci_service_xdata_t* g_xdata = nullptr;

CScannerPool* Pool(std::string& error) {
  std::lock_guard<std::mutex> guard(g_process.lock);
  if (g_process.pid != ::getpid()) {
    // First use in this process. A pool inherited over a fork belongs to the
    // parent: it is left alone, never released twice.
    g_process.pid = ::getpid();
    g_process.pool = nullptr;
    g_process.loadError.clear();
    CreateScannerInterfaceFn create = VexgardGateway::CScannerPlugin::Load(PluginPath(), g_process.loadError);
    if (create) g_process.pool = new CScannerPool(create, &g_logger);
  }
  if (!g_process.pool) error = g_process.loadError;
  return g_process.pool;
}

// The ISTag follows the published engine and virus data, so that the proxy
// drops what it kept from answers of older data.
void UpdateIstag(CScannerPool& pool) {
  std::string tag = VexgardIcap::IstagFor(pool.Versions());
  {
    std::lock_guard<std::mutex> guard(g_process.lock);
    if (tag == g_process.istag) return;
    g_process.istag = tag;
  }
  if (g_xdata) ci_service_set_istag(g_xdata, tag.c_str());
  ci_debug_printf(3, "vexgard: ISTag is now %s\n", tag.c_str());
}

void OnChildStart(const char*, int, void*) {
  std::string error;
  CScannerPool* pool = Pool(error);
  if (!pool) {
    ci_debug_printf(1, "vexgard: %s\n", error.c_str());
    return;
  }
  // One object made now: the first request does not wait for it, and the
  // ISTag names the published data from the start.
  { auto lease = pool->Acquire(error); }
  if (!error.empty()) ci_debug_printf(1, "vexgard: no scanner is ready: %s\n", error.c_str());
  UpdateIstag(*pool);

  auto refresher = std::make_unique<VexgardGateway::CPoolRefresher>(
      *pool, std::chrono::seconds(g_settings.versionCheckSeconds),
      [pool, lastError = std::string()](bool refreshed, const std::string& error) mutable {
        if (!refreshed && error != lastError)
          ci_debug_printf(1, "vexgard: the published engine cannot be bound: %s\n", error.c_str());
        lastError = refreshed ? "" : error;
        UpdateIstag(*pool);
      });
  std::lock_guard<std::mutex> guard(g_process.lock);
  g_process.refresher = std::move(refresher);
}

void ReleasePool() {
  CScannerPool* pool = nullptr;
  std::unique_ptr<VexgardGateway::CPoolRefresher> refresher;
  {
    std::lock_guard<std::mutex> guard(g_process.lock);
    if (g_process.pid == ::getpid()) {
      pool = g_process.pool;
      g_process.pool = nullptr;
      refresher.swap(g_process.refresher);
    }
  }
  refresher.reset();  // stops the refresher before its pool goes
  delete pool;        // releases every scanner object of this process
}

void OnChildStop(const char*, int, void*) { ReleasePool(); }

std::string ReadTemplate(const std::string& name) {
  std::ifstream in(TemplateDir() + "/" + name, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (in && !text.str().empty()) return text.str();
  ci_debug_printf(1, "vexgard: the page template %s/%s cannot be read; the built-in page is used\n",
                  TemplateDir().c_str(), name.c_str());
  return "<html><head><title>Blocked</title></head><body><h1>Blocked by Vexgard</h1>"
         "<p>{{OUTCOME}}: {{THREAT}}{{REASON}}</p><p>{{URL}}</p></body></html>\n";
}

// One ICAP transaction: a request's or a response's body on its way.
class CTransaction {
 public:
  explicit CTransaction(ci_request_t* req) : m_req(req) {
    char url[4096] = "";
    if (ci_http_request_url(req, url, sizeof url) > 0) m_url = url;
  }
  ~CTransaction() {
    if (m_fd >= 0) ::close(m_fd);
    if (!m_spoolPath.empty()) ::unlink(m_spoolPath.c_str());
  }
  CTransaction(const CTransaction&) = delete;
  CTransaction& operator=(const CTransaction&) = delete;

  int Preview(const char* data, int length) {
    if (!ci_req_hasbody(m_req)) return CI_MOD_ALLOW204;  // headers only: nothing to scan
    ci_off_t announced = ci_http_content_length(m_req);
    if (announced > g_settings.maxObjectSize) {
      Decide(TooLarge());
      if (m_action == Action::Block) {
        BlockNow();
        return CI_MOD_CONTINUE;
      }
      PassBody();
    }
    if (!OpenSpool()) return CI_MOD_CONTINUE;
    if (length > 0 && !Receive(data, length)) return CI_MOD_ERROR;
    if (ci_req_hasalldata(m_req) && !m_decided) {
      Decide(Scan());
      // A 204 answer to a preview is always allowed.
      if (m_verdict.outcome == Outcome::Clean && g_settings.allow204) {
        Report();
        return CI_MOD_ALLOW204;
      }
    }
    return CI_MOD_CONTINUE;
  }

  // False when the transaction must end at once.
  bool Receive(const char* data, int length) {
    if (!m_spooling) {
      m_received += length;  // a blocked body: read and dropped
      return true;
    }
    if (!m_decided && m_received + length > g_settings.maxObjectSize) {
      Decide(TooLarge());
      if (m_action == Action::Block) {
        m_received += length;
        return BlockNow();
      }
      PassBody();
    }
    for (int written = 0; written < length;) {
      ssize_t n = ::pwrite(m_fd, data + written, static_cast<size_t>(length - written), m_received + written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Decide({Outcome::Failure, "", std::string("The body cannot be spooled: ") + std::strerror(errno)});
        m_received += length;
        // Nothing of the body can be passed on without its spool.
        m_action = Action::Block;
        return BlockNow();
      }
      written += static_cast<int>(n);
    }
    m_received += length;
    if (!m_streaming && !m_decided && g_settings.trickleAfter > 0 && m_received >= g_settings.trickleAfter) {
      m_streaming = true;
      ci_req_unlock_data(m_req);
    }
    return true;
  }

  // The next bytes for the ICAP client: *length receives their count, or
  // CI_EOF when all was sent. False when the transfer must be broken off.
  bool Produce(char* buffer, int* length) {
    if (*length <= 0) return true;  // no room in c-icap's buffer this time
    if (m_sendingPage) {
      std::size_t n = std::min(static_cast<std::size_t>(*length), m_page.size() - m_pageSent);
      if (n == 0) {
        *length = CI_EOF;
        return true;
      }
      std::memcpy(buffer, m_page.data() + m_pageSent, n);
      m_pageSent += n;
      *length = static_cast<int>(n);
      return true;
    }
    if (m_decided && m_action == Action::Block) {
      // Part of a body that is now blocked went out: break the transfer off.
      *length = 0;
      return !ci_req_sent_data(m_req);
    }
    ci_off_t limit = 0;
    if (m_passBody) {
      limit = m_received;
    } else if (m_streaming) {
      limit = m_received - g_settings.holdBack;
    }
    if (limit <= m_sent || m_fd < 0) {
      *length = (m_passBody && m_eof && m_sent >= m_received) ? CI_EOF : 0;
      return true;
    }
    std::size_t want = static_cast<std::size_t>(std::min<ci_off_t>(*length, limit - m_sent));
    ssize_t n;
    do {
      n = ::pread(m_fd, buffer, want, m_sent);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      ci_debug_printf(1, "vexgard: the spooled body of %s cannot be read back at %lld of %lld bytes: %s\n",
                      m_url.c_str(), static_cast<long long>(m_sent), static_cast<long long>(m_received),
                      n < 0 ? std::strerror(errno) : "it is shorter than received");
      return false;
    }
    m_sent += n;
    *length = static_cast<int>(n);
    return true;
  }

  int EndOfData() {
    m_eof = true;
    if (m_sendingPage) return CI_MOD_DONE;  // answered before the body ended
    if (!m_decided) Decide(Scan());
    if (m_verdict.outcome == Outcome::Infected && g_settings.disinfect && !ci_req_sent_data(m_req) && Disinfect()) {
      Report();
      PassBody();
      return CI_MOD_DONE;
    }
    Report();
    if (m_action == Action::Pass) {
      if (m_verdict.outcome == Outcome::Clean && !m_streaming && g_settings.allow204 && ci_req_allow204(m_req) &&
          !ci_req_sent_data(m_req))
        return CI_MOD_ALLOW204;
      PassBody();
      return CI_MOD_DONE;
    }
    if (ci_req_sent_data(m_req)) {
      // The start of the body is with the client already: ending the
      // transfer here keeps the rest, and so the whole file, from it.
      ci_debug_printf(1, "vexgard: breaking off the transfer of %s after %lld of %lld bytes\n", m_url.c_str(),
                      static_cast<long long>(m_sent), static_cast<long long>(m_received));
      return CI_MOD_ERROR;
    }
    SendPage();
    return CI_MOD_DONE;
  }

 private:
  Verdict TooLarge() const {
    return {Outcome::NotScannable, "",
            "The object is larger than the gateway's maximum of " + std::to_string(g_settings.maxObjectSize) +
                " bytes"};
  }

  bool OpenSpool() {
    if (m_fd >= 0 || !m_spooling) return m_fd >= 0;
    std::string pattern = std::string(CI_TMPDIR ? CI_TMPDIR : "/tmp") + "/vexgard-XXXXXX";
    m_fd = ::mkstemp(pattern.data());
    if (m_fd < 0 || ::fchmod(m_fd, 0600) != 0) {
      std::string reason = std::string("The body cannot be spooled in ") + (CI_TMPDIR ? CI_TMPDIR : "/tmp") + ": " +
                           std::strerror(errno);
      if (m_fd >= 0) {
        ::close(m_fd);
        ::unlink(pattern.c_str());
        m_fd = -1;
      }
      if (!m_decided) Decide({Outcome::Failure, "", reason});
      m_action = Action::Block;  // nothing can be passed on without a spool
      BlockNow();
      return false;
    }
    m_spoolPath = pattern;
    return true;
  }

  Verdict Scan() {
    std::string error;
    CScannerPool* pool = Pool(error);
    if (!pool) return {Outcome::Failure, "", error};
    CScannerPool::CLease lease = pool->Acquire(error);
    UpdateIstag(*pool);
    if (!lease) return {Outcome::Failure, "", error.empty() ? "No scanner object could be made" : error};
    CScannerString virus;
    CScannerString message;
    int code = lease->ScanFile(m_spoolPath.c_str(), &virus, &message);
    Count(g_counters.scanned);
    for (ci_off_t left = m_received; left > 0 && g_counters.bytes >= 0; left -= 1 << 30)
      ci_stat_kbs_inc(g_counters.bytes, static_cast<int>(std::min<ci_off_t>(left, 1 << 30)));
    return VexgardGateway::ClassifyScan(code, virus.Get(), message.Get());
  }

  // The plug-in's scan-and-clean on the spooled body; true when it removed
  // the threat and a second scan finds the cleaned body clean. The body then
  // goes on as cleaned, with its new length, marked as disinfected.
  bool Disinfect() {
    std::string error;
    CScannerPool* pool = Pool(error);
    CScannerPool::CLease lease = pool ? pool->Acquire(error) : CScannerPool::CLease();
    if (!lease || m_fd < 0) return false;
    CScannerString message;
    int cleaned = lease->ScanAndCleanFile(m_spoolPath.c_str(), &message);
    if (cleaned != 0) {
      ci_debug_printf(3, "vexgard: %s was not disinfected: %s\n", m_url.c_str(), message.c_str());
      return false;
    }
    // The cleaned copy took the spool's name; the descriptor held so far
    // still reads the infected original.
    int fd = ::open(m_spoolPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      ci_debug_printf(1, "vexgard: the disinfected body of %s cannot be read: %s\n", m_url.c_str(), std::strerror(errno));
      m_received = 0;  // nothing of the original may go on
      return false;
    }
    ::close(m_fd);
    m_fd = fd;
    m_received = st.st_size;
    CScannerString virus;
    int again = lease->ScanFile(m_spoolPath.c_str(), &virus, &message);
    if (VexgardGateway::ClassifyScan(again, virus.Get(), message.Get()).outcome != Outcome::Clean) {
      ci_debug_printf(1, "vexgard: the disinfected body of %s is not clean (%d); it is blocked\n", m_url.c_str(), again);
      return false;
    }
    m_disinfected = true;
    m_action = Action::Pass;
    std::string threat = VexgardIcap::HeaderValue(m_verdict.threat);
    std::string length = "Content-Length: " + std::to_string(m_received);
    std::string status = "X-Vexgard-Status: disinfected";
    std::string found = "X-Infection-Found: Type=0; Resolution=1; Threat=" + threat + ";";
    bool request = ci_req_type(m_req) == ICAP_REQMOD;
    auto remove = request ? ci_http_request_remove_header : ci_http_response_remove_header;
    auto add = request ? ci_http_request_add_header : ci_http_response_add_header;
    for (const char* name : {"Content-Length", "Content-MD5", "ETag", "Accept-Ranges"}) remove(m_req, name);
    for (const std::string& header : {length, status, found}) add(m_req, header.c_str());
    ci_icap_add_xheader(m_req, found.c_str());
    return true;
  }

  void Decide(const Verdict& verdict) {
    m_verdict = verdict;
    m_action = VexgardGateway::Decide(verdict.outcome, g_settings.policy);
    m_decided = true;
  }

  // A body blocked before its end: the rest of it is read and dropped, and
  // the page goes out at once when nothing of the body has gone yet (the
  // proxy need not send the rest first). False when the transfer must be
  // broken off instead.
  bool BlockNow() {
    m_spooling = false;
    if (ci_req_sent_data(m_req)) return false;
    if (!m_sendingPage) {
      Report();
      SendPage();
    }
    return true;
  }

  void PassBody() {
    m_passBody = true;
    ci_req_unlock_data(m_req);
  }

  // Statistics, access-log attributes and the debug log's line.
  void Report() {
    if (m_reported) return;
    m_reported = true;
    switch (m_verdict.outcome) {
      case Outcome::Clean: Count(g_counters.clean); break;
      case Outcome::Infected: Count(g_counters.infected); break;
      case Outcome::NotScannable: Count(g_counters.notScannable); break;
      case Outcome::Failure: Count(g_counters.errors); break;
    }
    if (m_action == Action::Block) Count(g_counters.blocked);
    if (m_disinfected) Count(g_counters.disinfected);
    const char* outcome = VexgardGateway::OutcomeName(m_verdict.outcome);
    const char* action = m_disinfected ? "disinfect" : VexgardGateway::ActionName(m_action);
    ci_request_set_str_attribute(m_req, "vexgard:outcome", outcome);
    ci_request_set_str_attribute(m_req, "vexgard:action", action);
    if (!m_verdict.threat.empty())
      ci_request_set_str_attribute(m_req, "vexgard:threat", VexgardIcap::HeaderValue(m_verdict.threat).c_str());
    if (!m_verdict.reason.empty())
      ci_request_set_str_attribute(m_req, "vexgard:reason", VexgardIcap::HeaderValue(m_verdict.reason).c_str());
    if (m_verdict.outcome == Outcome::Clean) {
      ci_debug_printf(5, "vexgard: %s: clean, passed\n", m_url.c_str());
    } else {
      ci_debug_printf(1, "vexgard: %s: %s%s%s%s%s, %s\n", m_url.c_str(), outcome,
                      m_verdict.threat.empty() ? "" : " ", m_verdict.threat.c_str(),
                      m_verdict.reason.empty() ? "" : ": ", m_verdict.reason.c_str(),
                      m_action == Action::Block ? "blocked" : m_disinfected ? "disinfected and passed"
                                                                            : "passed by policy");
    }
  }

  // The page in place of the body: 403 with the operator's template.
  void SendPage() {
    const char* name = m_verdict.outcome == Outcome::Infected       ? "infected.html"
                       : m_verdict.outcome == Outcome::NotScannable ? "not-scannable.html"
                                                                    : "failure.html";
    m_page = VexgardIcap::RenderPage(ReadTemplate(name), {{"THREAT", m_verdict.threat},
                                                          {"URL", m_url},
                                                          {"REASON", m_verdict.reason},
                                                          {"OUTCOME", VexgardGateway::OutcomeName(m_verdict.outcome)}});
    if (ci_http_response_headers(m_req)) {
      ci_http_response_reset_headers(m_req);
    } else {
      ci_http_response_create(m_req, 1, 1);
    }
    ci_http_response_add_header(m_req, "HTTP/1.1 403 Forbidden");
    ci_http_response_add_header(m_req, "Content-Type: text/html; charset=utf-8");
    ci_http_response_add_header(m_req, ("Content-Length: " + std::to_string(m_page.size())).c_str());
    ci_http_response_add_header(m_req, "Cache-Control: no-store");
    ci_http_response_add_header(m_req, "Connection: close");
    std::string status = std::string("X-Vexgard-Status: ") + VexgardGateway::OutcomeName(m_verdict.outcome);
    ci_http_response_add_header(m_req, status.c_str());
    if (m_verdict.outcome == Outcome::Infected) {
      std::string threat = VexgardIcap::HeaderValue(m_verdict.threat);
      std::string found = "X-Infection-Found: Type=0; Resolution=2; Threat=" + threat + ";";
      std::string id = "X-Virus-ID: " + threat;
      // For the proxy (ICAP headers) and for the client (HTTP headers).
      ci_icap_add_xheader(m_req, found.c_str());
      ci_icap_add_xheader(m_req, id.c_str());
      ci_http_response_add_header(m_req, found.c_str());
      ci_http_response_add_header(m_req, id.c_str());
    }
    m_sendingPage = true;
    ci_req_unlock_data(m_req);
  }

  ci_request_t* m_req;
  std::string m_url;
  int m_fd = -1;
  std::string m_spoolPath;
  ci_off_t m_received = 0;
  ci_off_t m_sent = 0;
  bool m_spooling = true;   // false once the body is dropped
  bool m_streaming = false;  // the start of the body may go before the verdict
  bool m_passBody = false;   // all of it may go
  bool m_eof = false;
  bool m_decided = false;
  bool m_reported = false;
  bool m_disinfected = false;
  Verdict m_verdict;
  Action m_action = Action::Block;
  std::string m_page;
  std::size_t m_pageSent = 0;
  bool m_sendingPage = false;
};

// The entry points c-icap calls. Nothing may be thrown into c-icap: each
// catches what it meets and answers its failure.
int InitService(ci_service_xdata_t* xdata, struct ci_server_conf*) {
  g_xdata = xdata;
  ci_service_set_preview(xdata, g_settings.previewSize);
  ci_service_enable_204(xdata);
  ci_service_set_transfer_preview(xdata, "*");
  ci_service_set_xopts(xdata, CI_XCLIENTIP);
  ci_service_set_istag(xdata, "VG-none");
  const char* group = "Service vexgard";
  g_counters.scanned = ci_stat_entry_register(const_cast<char*>("Objects scanned"), STAT_INT64_T, const_cast<char*>(group));
  g_counters.clean = ci_stat_entry_register(const_cast<char*>("Clean"), STAT_INT64_T, const_cast<char*>(group));
  g_counters.infected = ci_stat_entry_register(const_cast<char*>("Infected"), STAT_INT64_T, const_cast<char*>(group));
  g_counters.blocked = ci_stat_entry_register(const_cast<char*>("Blocked"), STAT_INT64_T, const_cast<char*>(group));
  g_counters.disinfected =
      ci_stat_entry_register(const_cast<char*>("Disinfected"), STAT_INT64_T, const_cast<char*>(group));
  g_counters.notScannable =
      ci_stat_entry_register(const_cast<char*>("Not scannable"), STAT_INT64_T, const_cast<char*>(group));
  g_counters.errors = ci_stat_entry_register(const_cast<char*>("Scan errors"), STAT_INT64_T, const_cast<char*>(group));
  g_counters.bytes = ci_stat_entry_register(const_cast<char*>("Body bytes scanned"), STAT_KBS_T, const_cast<char*>(group));
  ci_command_register_action("vexgard:child_start", CI_CMD_CHILD_START, nullptr, OnChildStart);
  ci_command_register_action("vexgard:child_stop", CI_CMD_CHILD_STOP, nullptr, OnChildStop);
  return CI_OK;
}

int PostInitService(ci_service_xdata_t* xdata, struct ci_server_conf*) {
  // The preview size may have come from the configuration after InitService.
  ci_service_set_preview(xdata, g_settings.previewSize);
  if (::access(PluginPath().c_str(), R_OK) != 0) {
    ci_debug_printf(1, "vexgard: the scanner plug-in %s cannot be read: %s; every body meets the ScanFailure policy (%s)\n",
                    PluginPath().c_str(), std::strerror(errno), VexgardGateway::ActionName(g_settings.policy.failure));
  }
  ci_debug_printf(2, "vexgard: plug-in %s, templates %s, not scannable: %s, scan failure: %s, maximum object %lld bytes\n",
                  PluginPath().c_str(), TemplateDir().c_str(),
                  VexgardGateway::ActionName(g_settings.policy.notScannable),
                  VexgardGateway::ActionName(g_settings.policy.failure),
                  static_cast<long long>(g_settings.maxObjectSize));
  return CI_OK;
}

void CloseService() { ReleasePool(); }

void* InitRequestData(ci_request_t* req) {
  try {
    return new CTransaction(req);
  } catch (...) {
    ci_debug_printf(1, "vexgard: out of memory for a new request\n");
    return nullptr;
  }
}

void ReleaseRequestData(void* data) { delete static_cast<CTransaction*>(data); }

int CheckPreview(char* data, int length, ci_request_t* req) {
  auto* transaction = static_cast<CTransaction*>(ci_service_data(req));
  if (!transaction) return CI_MOD_ERROR;
  try {
    return transaction->Preview(data, length);
  } catch (const std::exception& e) {
    ci_debug_printf(1, "vexgard: %s\n", e.what());
    return CI_MOD_ERROR;
  }
}

int EndOfData(ci_request_t* req) {
  auto* transaction = static_cast<CTransaction*>(ci_service_data(req));
  if (!transaction) return CI_MOD_ERROR;
  try {
    return transaction->EndOfData();
  } catch (const std::exception& e) {
    ci_debug_printf(1, "vexgard: %s\n", e.what());
    return CI_MOD_ERROR;
  }
}

int ServiceIo(char* wbuf, int* wlen, char* rbuf, int* rlen, int iseof, ci_request_t* req) {
  auto* transaction = static_cast<CTransaction*>(ci_service_data(req));
  if (!transaction) return CI_ERROR;
  try {
    if (rbuf && rlen && *rlen > 0 && !transaction->Receive(rbuf, *rlen)) return CI_ERROR;
    if (wbuf && wlen && !transaction->Produce(wbuf, wlen)) return CI_ERROR;
    return CI_OK;
  } catch (const std::exception& e) {
    ci_debug_printf(1, "vexgard: %s\n", e.what());
    return CI_ERROR;
  }
}

}  // namespace

extern "C" {
CI_DECLARE_MOD_DATA ci_service_module_t service = {
    "vexgard",
    "Vexgard anti-virus scanning",
    ICAP_RESPMOD | ICAP_REQMOD,
    InitService,
    PostInitService,
    CloseService,
    InitRequestData,
    ReleaseRequestData,
    CheckPreview,
    EndOfData,
    ServiceIo,
    g_directives,
    nullptr};
}
