/*
 * Implements each control-interface procedure as one gRPC call. Every method runs its call through
 * Guarded, which builds a fresh stub on the binding's channel and sets the deadline from
 * CallTimeout. Guarded keeps any error text in the reply as the thread's pending error, and throws
 * CRPCException with a code from RpcCodeOfStatus when the status is not ok. Methods returning bool
 * then hand the reply's result flag to ServerAnswered, which turns the pending error into the
 * thread's last error text when the flag is false.
 */
#include "rpc/VexfetchRpc.h"

#include "rpc/RpcTexts.h"

#include <grpcpp/grpcpp.h>

#include <chrono>

#include "common/platform/ErrorText.h"
#include "common/text/StringConversion.h"
#include "common/text/StringFormat.h"
#include "common/platform/Win32Errors.h"
#include "rpc/RPCException.h"
#include "rpc/updater_control.grpc.pb.h"

namespace PalderSoftware::RPCClient {
namespace {

using vexgard::rpc::UpdaterControl;

// True for reply types that carry an optional error field; for replies without one, Guarded drops
// the pending-error steps at compile time.
template <class Reply>
concept HasError = requires(Reply r) { r.has_error(); };

}  // namespace

// Any status not listed, such as INTERNAL or UNKNOWN, becomes RPC_S_CALL_FAILED.
DWORD RpcCodeOfStatus(int grpcCode, const std::string& message) {
  switch (static_cast<grpc::StatusCode>(grpcCode)) {
    case grpc::StatusCode::UNAVAILABLE:
      // A socket this user may not connect to is a refusal, not an absence.
      if (message.find("Permission denied") != std::string::npos) return ERROR_ACCESS_DENIED;
      return RPC_S_SERVER_UNAVAILABLE;
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::UNAUTHENTICATED: return ERROR_ACCESS_DENIED;
    case grpc::StatusCode::CANCELLED: return RPC_S_CALL_CANCELLED;
    case grpc::StatusCode::DEADLINE_EXCEEDED: return ERROR_TIMEOUT;
    case grpc::StatusCode::UNIMPLEMENTED: return RPC_S_PROCNUM_OUT_OF_RANGE;
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return RPC_S_SERVER_TOO_BUSY;
    case grpc::StatusCode::INVALID_ARGUMENT: return RPC_X_BAD_STUB_DATA;
    default: return RPC_S_CALL_FAILED;
  }
}

template <class Reply, class Call>
void CVexfetchRpc::Guarded(const char* context, Reply& reply, Call call) {
  DWORD code = 0;
  try {
    // Cleared first so an error left by an earlier call on this thread is never reported for this
    // one.
    if constexpr (HasError<Reply>) ThreadVariables().pendingServerError.reset();
    // An unbound object makes GetHandle throw CRPCException, which the catch below turns into
    // RPC_S_INVALID_BINDING.
    auto stub = UpdaterControl::NewStub(GetHandle());
    grpc::ClientContext clientContext;
    // An absolute deadline: with the default 10000 ms the call expires ten seconds after now and
    // gRPC returns DEADLINE_EXCEEDED.
    clientContext.set_deadline(std::chrono::system_clock::now() + CallTimeout());
    grpc::Status status = call(*stub, clientContext);
    if (status.ok()) {
      if constexpr (HasError<Reply>) {
        if (reply.has_error()) ThreadVariables().pendingServerError = Utf8ToWide(reply.error());
      }
      return;
    }
    code = RpcCodeOfStatus(static_cast<int>(status.error_code()), status.error_message());
  } catch (const CRPCException&) {
    code = RPC_S_INVALID_BINDING;  // no binding to call through
  }
  // Timeouts get their own text, with whole seconds rounded up: 10000 ms gives "10 seconds", 1500
  // ms gives "2 seconds" and 1000 ms gives "1 second" without the plural s.
  if (code == ERROR_TIMEOUT) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(CallTimeout()).count();
    throw CRPCException(code, FormatString(RpcTexts::kNoAnswerWithin,
                                           context, static_cast<unsigned>(code), static_cast<long long>(seconds),
                                           seconds == 1 ? "" : "s"));
  }
  // Every other failure, a missing binding included, throws here, so a caller's code after Guarded
  // runs only after an ok status.
  throw CRPCException(code, FormatString("%s. Error %s", context, ErrorTextOfCode(code, ErrorStyle::Automatic).c_str()));
}

bool CVexfetchRpc::ServerAnswered(bool result) {
  CThreadVariables& vars = ThreadVariables();
  // A true result leaves any pending error in place; the next Guarded on this thread clears it.
  if (result) return true;
  // On false, the service's own text wins and is consumed so it cannot be reported twice.
  if (vars.pendingServerError) {
    vars.lastErrorText = *vars.pendingServerError;
    vars.pendingServerError.reset();
  } else {
    vars.lastErrorText = RpcTexts::kNoErrorMessage;
  }
  return false;
}

bool CVexfetchRpc::GetSophosVersionInfo(std::wstring& engineVersion, std::wstring& datVersion,
                                        std::int32_t& threatsDetected, std::int64_t& releaseDate) {
  // Reset first, so a throw or a false answer leaves these empty or zero.
  engineVersion.clear();
  datVersion.clear();
  releaseDate = 0;
  vexgard::rpc::GetSophosVersionInfoReply reply;
  Guarded(RpcTexts::kVersionInfoFailed, reply, [&](UpdaterControl::Stub& stub, grpc::ClientContext& ctx) {
    return stub.GetSophosVersionInfo(&ctx, vexgard::rpc::Empty(), &reply);
  });
  // Copied before the result check, so threatsDetected is written even when the service answers
  // false.
  threatsDetected = reply.threats_detected();
  if (!ServerAnswered(reply.result())) return false;
  engineVersion = Utf8ToWide(reply.engine_version());
  datVersion = Utf8ToWide(reply.dat_version());
  releaseDate = reply.release_date();
  return true;
}

bool CVexfetchRpc::GetSophosIDEDetails(TRPCClientArray<SophosIDEDetails>& details) {
  vexgard::rpc::GetSophosIDEDetailsReply reply;
  Guarded(RpcTexts::kIdeDetailsFailed, reply, [&](UpdaterControl::Stub& stub, grpc::ClientContext& ctx) {
    return stub.GetSophosIDEDetails(&ctx, vexgard::rpc::Empty(), &reply);
  });
  if (!ServerAnswered(reply.result())) return false;
  // Appended to whatever details already holds, one record per reply entry in reply order.
  for (const auto& ide : reply.ide_details())
    details.Items().push_back({Utf8ToWide(ide.name()), Utf8ToWide(ide.type()), ide.release_date(),
                               Utf8ToWide(ide.state())});
  return true;
}

// No result flag: returns normally on an ok status and throws otherwise.
void CVexfetchRpc::StartUpdate() {
  vexgard::rpc::Empty reply;
  Guarded(RpcTexts::kStartUpdateFailed, reply, [&](UpdaterControl::Stub& stub, grpc::ClientContext& ctx) {
    return stub.StartUpdate(&ctx, vexgard::rpc::Empty(), &reply);
  });
}

void CVexfetchRpc::CancelUpdate() {
  vexgard::rpc::Empty reply;
  Guarded(RpcTexts::kCancelUpdateFailed, reply, [&](UpdaterControl::Stub& stub, grpc::ClientContext& ctx) {
    return stub.CancelUpdate(&ctx, vexgard::rpc::Empty(), &reply);
  });
}

bool CVexfetchRpc::GetUpdaterStatus(std::int64_t& lastUpdate, std::int64_t& nextUpdate, bool& isUpdateRunning,
                                    std::wstring& status) {
  lastUpdate = 0;
  nextUpdate = 0;
  isUpdateRunning = false;
  status.clear();
  vexgard::rpc::GetUpdaterStatusReply reply;
  Guarded(RpcTexts::kStatusFailed, reply, [&](UpdaterControl::Stub& stub, grpc::ClientContext& ctx) {
    return stub.GetUpdaterStatus(&ctx, vexgard::rpc::Empty(), &reply);
  });
  if (!ServerAnswered(reply.result())) return false;
  lastUpdate = reply.last_update();
  nextUpdate = reply.next_update();
  isUpdateRunning = reply.is_update_running();
  status = Utf8ToWide(reply.status());
  return true;
}

bool CVexfetchRpc::GetUpdaterLogEntries(TRPCClientArray<SophosLogEntry>& entries) {
  // Emptied first, so after a false answer or a throw the array has no entries.
  entries.Clear();
  vexgard::rpc::GetUpdaterLogEntriesReply reply;
  Guarded(RpcTexts::kLogEntriesFailed, reply,
          [&](UpdaterControl::Stub& stub, grpc::ClientContext& ctx) {
            return stub.GetUpdaterLogEntries(&ctx, vexgard::rpc::Empty(), &reply);
          });
  if (!ServerAnswered(reply.result())) return false;
  for (const auto& entry : reply.log_entries()) entries.Items().push_back({entry.time(), Utf8ToWide(entry.message())});
  return true;
}

bool CVexfetchRpc::GetUpdaterSettings(std::int64_t& updateInterval, std::wstring& proxyServer,
                                      std::uint16_t& proxyPort, std::wstring& proxyUser,
                                      bool& liveProtectionEnabled, std::wstring& dnsOverride) {
  // Only these four are reset; liveProtectionEnabled and dnsOverride keep the caller's values
  // unless the service answers true.
  updateInterval = 0;
  proxyPort = 0;
  proxyServer.clear();
  proxyUser.clear();
  vexgard::rpc::GetUpdaterSettingsReply reply;
  Guarded(RpcTexts::kGetSettingsFailed, reply, [&](UpdaterControl::Stub& stub, grpc::ClientContext& ctx) {
    return stub.GetUpdaterSettings(&ctx, vexgard::rpc::Empty(), &reply);
  });
  if (!ServerAnswered(reply.result())) return false;
  updateInterval = reply.update_interval();
  proxyServer = Utf8ToWide(reply.proxy_server());
  // Narrowed to the low 16 bits: 8080 stays 8080, 70000 becomes 4464.
  proxyPort = static_cast<std::uint16_t>(reply.proxy_port());
  proxyUser = Utf8ToWide(reply.proxy_user());
  liveProtectionEnabled = reply.is_live_protection_enabled();
  dnsOverride = Utf8ToWide(reply.dns_override());
  return true;
}

bool CVexfetchRpc::SetUpdaterSettings(std::int64_t updateInterval, const std::wstring& proxyServer,
                                      std::uint16_t proxyPort, const std::wstring& proxyUser,
                                      const std::wstring& proxyPassword, bool liveProtectionEnabled,
                                      const std::wstring& dnsOverride) {
  vexgard::rpc::SetUpdaterSettingsRequest request;
  request.set_update_interval(updateInterval);
  request.set_proxy_server(WideToUtf8(proxyServer));
  request.set_proxy_port(proxyPort);
  request.set_proxy_user(WideToUtf8(proxyUser));
  request.set_proxy_password(WideToUtf8(proxyPassword));
  request.set_live_protection_enabled(liveProtectionEnabled);
  request.set_dns_override(WideToUtf8(dnsOverride));
  vexgard::rpc::SetUpdaterSettingsReply reply;
  Guarded(RpcTexts::kSetSettingsFailed, reply, [&](UpdaterControl::Stub& stub, grpc::ClientContext& ctx) {
    return stub.SetUpdaterSettings(&ctx, request, &reply);
  });
  // True only when the service accepted the settings; on false the thread's last error text says
  // why.
  return ServerAnswered(reply.result());
}

}  // namespace PalderSoftware::RPCClient
