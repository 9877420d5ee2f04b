// vexgard-milter: the mail gateway. Postfix (or any MTA that speaks the
// milter protocol) hands over each message; it is written to a private
// temporary file, scanned through a scanner object of the plug-in's, and
// accepted with two headers, refused, put on hold or dropped, as the
// options say. The plug-in is reached only through its public header and
// dlopen, as any gateway reaches it.
#include <libmilter/mfapi.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <chrono>
#include <string>
#include <strings.h>
#include <vector>

#include "gateway/common/PoolRefresher.h"
#include "gateway/common/ScannerPool.h"
#include "gateway/common/Verdict.h"
#include "gateway/milter/MailDecision.h"
#include "gateway/milter/MessageSpool.h"
#include "gateway/milter/MilterOptions.h"
#include "gateway/milter/MilterTexts.h"

namespace VexgardMilter {
namespace {

using VexgardGateway::CScannerPool;
using VexgardGateway::Outcome;
using VexgardGateway::Verdict;

MilterOptions g_options;
CScannerPool* g_pool = nullptr;

// One line to the mail log and to standard error (which the journal keeps
// where no syslog daemon listens).
void Say(int priority, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  syslog(priority, "%s", text);
  std::fprintf(stderr, "vexgard-milter: %s\n", text);
}

// The plug-in's log lines at the chosen level and above into the mail log.
class CSyslogLogger final : public IScannerLogger {
 public:
  std::uint32_t GetVersion() override { return 1; }
  void Log(std::int32_t level, const char* format, ...) override {
    if (level < g_options.logLevel || !format) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    text[std::strcspn(text, "\r\n")] = '\0';
    Say(LOG_DEBUG, "plug-in: %s", text);
  }
};
CSyslogLogger g_logger;

// What one connection holds of the message under way.
struct Message {
  std::unique_ptr<CMessageSpool> spool;
  int scannedHeaders = 0;  // the sender's own X-Virus-Scanned headers
  int statusHeaders = 0;   // and X-Virus-Status
};

Message* Get(SMFICTX* ctx) { return static_cast<Message*>(smfi_getpriv(ctx)); }


std::string TempFolder() {
  if (!g_options.tempFolder.empty()) return g_options.tempFolder;
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

sfsistat OnEnvelopeFrom(SMFICTX* ctx, char**) {
  Message* message = Get(ctx);
  if (!message) {
    message = new (std::nothrow) Message;
    if (!message || smfi_setpriv(ctx, message) != MI_SUCCESS) {
      delete message;
      return SMFIS_TEMPFAIL;
    }
  }
  message->spool = std::make_unique<CMessageSpool>(TempFolder(), g_options.maxMessageBytes);
  message->scannedHeaders = message->statusHeaders = 0;
  // A spool that cannot be opened is answered at the end, by the failure policy.
  message->spool->Open();
  return SMFIS_CONTINUE;
}

sfsistat OnHeader(SMFICTX* ctx, char* name, char* value) {
  Message* message = Get(ctx);
  if (!message || !message->spool) return SMFIS_CONTINUE;
  if (::strcasecmp(name, Texts::kScannedHeader) == 0) ++message->scannedHeaders;
  if (::strcasecmp(name, Texts::kStatusHeader) == 0) ++message->statusHeaders;
  message->spool->AddHeader(name, value ? value : "");
  return SMFIS_CONTINUE;
}

sfsistat OnEndOfHeaders(SMFICTX* ctx) {
  if (Message* message = Get(ctx); message && message->spool) message->spool->EndHeaders();
  return SMFIS_CONTINUE;
}

sfsistat OnBody(SMFICTX* ctx, unsigned char* data, size_t size) {
  if (Message* message = Get(ctx); message && message->spool) message->spool->AddBody(data, size);
  return SMFIS_CONTINUE;
}

// The scan, on a thread of its own while this one keeps Postfix informed.
Verdict Scan(SMFICTX* ctx, const CMessageSpool& spool) {
  if (!spool.Error().empty()) {
    char text[600];
    std::snprintf(text, sizeof text, Texts::kSpoolFailed, spool.Error().c_str());
    return {Outcome::Failure, "", text};
  }
  if (spool.OverLimit()) {
    char text[160];
    std::snprintf(text, sizeof text, Texts::kOverSize, static_cast<unsigned long long>(g_options.maxMessageBytes));
    return {Outcome::NotScannable, "", text};
  }
  std::string path = spool.Path();
  std::future<Verdict> task = std::async(std::launch::async, [path] {
    std::string error;
    CScannerPool::CLease lease = g_pool->Acquire(error);
    if (!lease) return Verdict{Outcome::Failure, "", error};
    CScannerString virus, message;
    int code = lease->ScanFile(path.c_str(), &virus, &message);
    return VexgardGateway::ClassifyScan(code, virus.Get(), message.Get());
  });
  while (task.wait_for(std::chrono::seconds(g_options.progressSeconds)) != std::future_status::ready)
    smfi_progress(ctx);
  return task.get();
}

sfsistat OnEndOfMessage(SMFICTX* ctx) {
  Message* message = Get(ctx);
  if (!message || !message->spool) return SMFIS_TEMPFAIL;
  Verdict verdict;
  try {
    verdict = Scan(ctx, *message->spool);
  } catch (const std::exception& e) {
    verdict = {Outcome::Failure, "", e.what()};
  }
  message->spool.reset();
  MailDecision decision = DecideMail(verdict, g_options, g_pool->Versions());

  const char* queueId = smfi_getsymval(ctx, const_cast<char*>("i"));
  std::string detail = verdict.outcome == Outcome::Infected ? verdict.threat : verdict.reason;
  Say(verdict.outcome == Outcome::Clean ? LOG_INFO : LOG_NOTICE, Texts::kLogMessage, queueId ? queueId : "NOQUEUE",
         VexgardGateway::OutcomeName(verdict.outcome), MailActionName(decision.action), detail.empty() ? "" : ": ",
         ReplySafe(detail).c_str());

  if (!decision.headers.empty()) {
    // Headers of these names that came with the message are not ours: they go.
    for (int i = message->scannedHeaders; i > 0; --i)
      smfi_chgheader(ctx, const_cast<char*>(Texts::kScannedHeader), i, nullptr);
    for (int i = message->statusHeaders; i > 0; --i)
      smfi_chgheader(ctx, const_cast<char*>(Texts::kStatusHeader), i, nullptr);
    for (const auto& [name, value] : decision.headers)
      smfi_addheader(ctx, const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
  }
  switch (decision.action) {
    case MailAction::Accept: return SMFIS_ACCEPT;
    case MailAction::Quarantine:
      smfi_quarantine(ctx, const_cast<char*>(decision.quarantineReason.c_str()));
      return SMFIS_ACCEPT;
    case MailAction::Discard: return SMFIS_DISCARD;
    case MailAction::Reject:
    case MailAction::TempFail:
      smfi_setreply(ctx, const_cast<char*>(decision.replyCode.c_str()), const_cast<char*>(decision.replyStatus.c_str()),
                    const_cast<char*>(decision.replyText.c_str()));
      return decision.action == MailAction::Reject ? SMFIS_REJECT : SMFIS_TEMPFAIL;
  }
  return SMFIS_TEMPFAIL;
}

sfsistat OnAbort(SMFICTX* ctx) {
  if (Message* message = Get(ctx)) message->spool.reset();
  return SMFIS_CONTINUE;
}

sfsistat OnClose(SMFICTX* ctx) {
  delete Get(ctx);
  smfi_setpriv(ctx, nullptr);
  return SMFIS_CONTINUE;
}

}  // namespace
}  // namespace VexgardMilter

int main(int argc, char** argv) {
  using namespace VexgardMilter;
  std::string error;
  if (!ParseMilterOptions(std::vector<std::string>(argv, argv + argc), g_options, error)) {
    std::fprintf(stderr, "vexgard-milter: %s\n%s", error.c_str(), MilterUsage());
    return 2;
  }
  if (g_options.plugin.empty()) g_options.plugin = VexgardGateway::CScannerPlugin::InstalledPath("Vexscan.so");
  ::openlog("vexgard-milter", LOG_PID, LOG_MAIL);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);

  CreateScannerInterfaceFn create = VexgardGateway::CScannerPlugin::Load(g_options.plugin, error);
  if (!create) {
    Say(LOG_ERR, Texts::kLogPluginFailed, g_options.plugin.c_str(), error.c_str());
    return 1;
  }
  CScannerPool pool(create, &g_logger);
  g_pool = &pool;
  {
    // One object made now, so that the first message does not wait for it.
    std::string unbound;
    if (!pool.Acquire(unbound)) Say(LOG_WARNING, Texts::kLogNoScanner, unbound.c_str());
  }
  std::string lastError;
  auto refresher = std::make_unique<VexgardGateway::CPoolRefresher>(
      pool, std::chrono::seconds(g_options.versionCheckSeconds), [&lastError](bool refreshed, const std::string& error) {
        if (!refreshed && error != lastError) Say(LOG_WARNING, Texts::kLogNoScanner, error.c_str());
        lastError = refreshed ? "" : error;
      });

  smfiDesc filter{};
  filter.xxfi_name = const_cast<char*>("vexgard-milter");
  filter.xxfi_version = SMFI_VERSION;
  filter.xxfi_flags = SMFIF_ADDHDRS | SMFIF_CHGHDRS | SMFIF_QUARANTINE;
  filter.xxfi_envfrom = OnEnvelopeFrom;
  filter.xxfi_header = OnHeader;
  filter.xxfi_eoh = OnEndOfHeaders;
  filter.xxfi_body = OnBody;
  filter.xxfi_eom = OnEndOfMessage;
  filter.xxfi_abort = OnAbort;
  filter.xxfi_close = OnClose;
  if (smfi_setconn(const_cast<char*>(g_options.socket.c_str())) != MI_SUCCESS ||
      smfi_register(filter) != MI_SUCCESS || smfi_opensocket(true) != MI_SUCCESS) {
    Say(LOG_ERR, Texts::kLogMilterFailed, g_options.socket.c_str(), std::strerror(errno));
    return 1;
  }
  Say(LOG_INFO, Texts::kLogStarting, g_options.socket.c_str(), g_options.plugin.c_str());
  int status = smfi_main();
  refresher.reset();
  g_pool = nullptr;
  pool.Clear();
  Say(LOG_INFO, "%s", Texts::kLogStopped);
  return status == MI_SUCCESS ? 0 : 1;
}
