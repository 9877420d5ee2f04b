/*
 * Serves the updater's control calls over gRPC. Each handler first holds a slot of a shared
 * semaphore, which bounds how many calls run at once, then reads from or forwards to the service
 * object. Errors go back inside the reply with result false, while the gRPC status stays OK.
 * SetUpdaterSettings checks the whole request before writing anything, then sets the interval and
 * then the proxy settings.
 */
#include "updater/control/ControlService.h"

#include "common/base/ExceptionBase.h"
#include "common/text/StringConversion.h"
#include "common/text/StringFormat.h"
#include "common/platform/SyncObject.h"
#include "updater/context/LogLevels.h"

namespace PalderSoftware {
namespace {

constexpr size_t kMaxNameLength = 255;
constexpr size_t kMaxAddressLength = 64;

// Holds one of the ten call slots for the length of a call.
class CCallSlot {
 public:
  // acquire blocks until a slot is free. The destructor gives the slot back on every exit,
  // exceptions included.
  explicit CCallSlot(std::counting_semaphore<10>& slots) : m_slots(slots) { m_slots.acquire(); }
  ~CCallSlot() { m_slots.release(); }
  CCallSlot(const CCallSlot&) = delete;
  CCallSlot& operator=(const CCallSlot&) = delete;

 private:
  std::counting_semaphore<10>& m_slots;
};

std::string Utf8(const std::wstring& text) { return WideToUtf8(text); }

// Fills a reply that carries an error text: a program exception becomes that
// text and a false result, with nothing else in the reply.
template <class Reply, class Fill>
void AnswerOrError(Reply* reply, Fill fill) {
  // A throw midway can leave a partly filled reply, which is why it is cleared before the error is
  // set. Only ExceptionBase is caught; any other exception passes on to the caller.
  try {
    fill();
    reply->set_result(true);
  } catch (const ExceptionBase& e) {
    reply->Clear();
    reply->set_error(e.Message());
    reply->set_result(false);
  }
}
std::wstring Wide(const std::string& text) { return Utf8ToWide(text); }

// What a settings request may not hold, checked before anything is written:
// the first problem's text, or "" for a request that can be stored.
std::string TextProblem(const std::string& text, const char* what, size_t maxLength) {
  std::wstring wide;
  if (!TryUtf8ToWide(text, wide)) return FormatString("The %s is not valid text.", what);
  if (wide.size() > maxLength) return FormatString("The %s is longer than %zu characters.", what, maxLength);
  // Characters below 0x20 and DEL are refused; everything from 0x80 up is allowed.
  for (wchar_t c : wide)
    if (c < 0x20 || c == 0x7F) return FormatString("The %s may not hold control characters.", what);
  return "";
}

std::string SettingsRequestProblem(const vexgard::rpc::SetUpdaterSettingsRequest& request) {
  // The port is checked in its wire form before it is narrowed to WORD, so 70000 is refused
  // instead of wrapping to 4464.
  if (request.proxy_port() > 65535)
    return FormatString("The proxy port %u is not between 0 and 65535.", static_cast<unsigned>(request.proxy_port()));
  // The checks run in order, and the first problem found is returned.
  for (std::string problem : {TextProblem(request.proxy_server(), "proxy server", kMaxNameLength),
                              TextProblem(request.proxy_user(), "proxy user", kMaxNameLength),
                              TextProblem(request.dns_override(), "DNS override", kMaxAddressLength)})
    if (!problem.empty()) return problem;
  // The password is stored scrambled, and its own rules apply there; a NUL
  // would cut it short on the way.
  if (request.proxy_password().find('\0') != std::string::npos) return "The proxy password may not hold NUL characters.";
  return "";
}

}  // namespace

grpc::Status CControlService::GetSophosVersionInfo(grpc::ServerContext*, const vexgard::rpc::Empty*,
                                                   vexgard::rpc::GetSophosVersionInfoReply* reply) {
  CCallSlot slot(m_calls);
  AnswerOrError(reply, [&] {
    EngineInfo info = m_service.Engine();
    reply->set_engine_version(Utf8(info.engineVersion));
    reply->set_dat_version(Utf8(info.datVersion));
    // The threat count is narrowed to 32 bits for the reply.
    reply->set_threats_detected(static_cast<std::int32_t>(info.threatsDetected));
    reply->set_release_date(info.releaseDate);
  });
  return grpc::Status::OK;
}

grpc::Status CControlService::GetSophosIDEDetails(grpc::ServerContext*, const vexgard::rpc::Empty*,
                                                  vexgard::rpc::GetSophosIDEDetailsReply* reply) {
  CCallSlot slot(m_calls);
  // The call is traced in the text log at the RPC trace level before the reply is built.
  m_service.TextLog().Log(kLogRpcTrace, "GetSophosIDEDetails\n");
  AnswerOrError(reply, [&] {
    std::vector<IdeDetails> ides = m_service.Ides();
    for (const auto& ide : ides) {
      auto* entry = reply->add_ide_details();
      entry->set_name(Utf8(ide.name));
      entry->set_type(Utf8(ide.type));
      entry->set_release_date(ide.releaseDate);
      entry->set_state(Utf8(ide.state));
    }
    // The count equals the number of entries just added.
    reply->set_num_entries(static_cast<std::int32_t>(ides.size()));
  });
  return grpc::Status::OK;
}

grpc::Status CControlService::StartUpdate(grpc::ServerContext*, const vexgard::rpc::Empty*, vexgard::rpc::Empty*) {
  CCallSlot slot(m_calls);
  m_service.RequestUpdateNow();
  return grpc::Status::OK;
}

grpc::Status CControlService::CancelUpdate(grpc::ServerContext*, const vexgard::rpc::Empty*, vexgard::rpc::Empty*) {
  CCallSlot slot(m_calls);
  m_service.RequestCancel();
  return grpc::Status::OK;
}

grpc::Status CControlService::GetUpdaterStatus(grpc::ServerContext*, const vexgard::rpc::Empty*,
                                               vexgard::rpc::GetUpdaterStatusReply* reply) {
  CCallSlot slot(m_calls);
  // No settings lock is taken here, because the two times are atomics.
  const SettingsBlock& block = m_service.Settings().Block();
  reply->set_last_update(block.lastUpdate);
  reply->set_next_update(block.nextUpdate);
  reply->set_is_update_running(m_service.IsUpdateRunning());
  reply->set_status(Utf8(m_service.StatusText()));
  reply->set_result(true);
  return grpc::Status::OK;
}

grpc::Status CControlService::GetUpdaterLogEntries(grpc::ServerContext*, const vexgard::rpc::Empty*,
                                                   vexgard::rpc::GetUpdaterLogEntriesReply* reply) {
  CCallSlot slot(m_calls);
  std::vector<RecentMessage> messages = m_service.RecentMessages();
  for (const auto& message : messages) {
    auto* entry = reply->add_log_entries();
    entry->set_time(message.time);
    entry->set_message(Utf8(message.message));
  }
  reply->set_num_entries(static_cast<std::int32_t>(messages.size()));
  reply->set_result(true);
  return grpc::Status::OK;
}

grpc::Status CControlService::GetUpdaterSettings(grpc::ServerContext*, const vexgard::rpc::Empty*,
                                                 vexgard::rpc::GetUpdaterSettingsReply* reply) {
  CCallSlot slot(m_calls);
  CUpdaterSettings& settings = m_service.Settings();
  // The interval is atomic and read without the lock. The proxy fields are copied under the
  // settings lock, so server, port and user belong to one set. The password is never sent back.
  reply->set_update_interval(settings.Block().updateInterval);
  {
    CSyncLock guard(m_service.SettingsLock());
    reply->set_proxy_server(Utf8(settings.Block().proxyServer));
    reply->set_proxy_port(settings.Block().proxyPort);
    reply->set_proxy_user(Utf8(settings.Block().proxyUser));
  }
  // Both values are read from the registry on each call. A registry failure shows as enabled and
  // as an empty override.
  reply->set_is_live_protection_enabled(settings.LiveProtectionEnabled());
  reply->set_dns_override(Utf8(settings.DnsOverride()));
  reply->set_result(true);
  return grpc::Status::OK;
}

grpc::Status CControlService::SetUpdaterSettings(grpc::ServerContext*,
                                                 const vexgard::rpc::SetUpdaterSettingsRequest* request,
                                                 vexgard::rpc::SetUpdaterSettingsReply* reply) {
  CCallSlot slot(m_calls);
  // Checking comes first, so a refused request writes nothing.
  std::string error = SettingsRequestProblem(*request);
  if (!error.empty()) {
    reply->set_error(error);
    reply->set_result(false);
    return grpc::Status::OK;
  }
  CUpdaterSettings& settings = m_service.Settings();
  // The interval is written before the proxy settings. If the proxy part then fails, the new
  // interval stays stored while the reply reports failure. The port fits a WORD after the check
  // above.
  if (!settings.SetUpdateInterval(request->update_interval(), error) ||
      !settings.SetProxySettings(Wide(request->proxy_server()), static_cast<WORD>(request->proxy_port()),
                                 Wide(request->proxy_user()), Wide(request->proxy_password()),
                                 request->live_protection_enabled(), Wide(request->dns_override()), error)) {
    reply->set_error(error);
    reply->set_result(false);
    return grpc::Status::OK;
  }
  reply->set_result(true);
  return grpc::Status::OK;
}

}  // namespace PalderSoftware
