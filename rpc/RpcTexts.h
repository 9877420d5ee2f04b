#pragma once
// Every text the control interface's client library produces, in one place:
// the context of each procedure's failure ("<context>. Error N - <text>"),
// and the binding's own texts.
namespace PalderSoftware::RPCClient::RpcTexts {

inline constexpr const char* kVersionInfoFailed = "Failed to get Sophos version info";
inline constexpr const char* kIdeDetailsFailed = "Failed to get sophos ide details";
inline constexpr const char* kStartUpdateFailed = "Failed to start Sophos update";
inline constexpr const char* kCancelUpdateFailed = "Failed to cancel Sophos update";
inline constexpr const char* kStatusFailed = "Failed to get Sophos updater status";
inline constexpr const char* kLogEntriesFailed = "Failed to cancel Sophos updater log entries";
inline constexpr const char* kGetSettingsFailed = "Failed to get Sophos updater settings";
inline constexpr const char* kSetSettingsFailed = "Failed to set Sophos updater settings";
// A call past its deadline: context, code, seconds and the plural "s".
inline constexpr const char* kNoAnswerWithin = "%s. Error %u - The updater service did not answer within %lld second%s.\r\n";
inline constexpr const wchar_t* kNoErrorMessage = L"No error message returned";
inline constexpr const char* kBindingNull = "RPC binding is null";
inline constexpr const char* kComposeFailed = "RpcStringBindingCompose returned 0x%x - %s";
inline constexpr const char* kBindingFailed = "RpcBindingFromStringBinding returned 0x%x - %s";

}  // namespace PalderSoftware::RPCClient::RpcTexts
