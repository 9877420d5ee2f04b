/*
 * Turns an RPC binding in the string form "ncalrpc:[endpoint]" into a gRPC channel on a Unix
 * socket under the machine's runtime folder. Bind checks a bare endpoint and composes that string.
 * BindFromString parses it, frees any earlier channel and makes the new one. On failure, m_status
 * keeps a status code and ThreadVariables().lastErrorText keeps a text for GetLastErrorText.
 * GetHandle hands out the channel and throws when none is bound.
 */
#include "rpc/RPCBinding.h"

#include <grpcpp/grpcpp.h>

#include "common/platform/ErrorText.h"
#include "common/platform/MachineRoot.h"
#include "common/text/StringConversion.h"
#include "common/text/StringFormat.h"
#include "common/platform/Win32Errors.h"
#include "rpc/RPCException.h"
#include "rpc/RpcTexts.h"

using namespace PalderSoftware;
namespace RpcTexts = PalderSoftware::RPCClient::RpcTexts;

namespace {

constexpr DWORD RPC_S_INVALID_STRING_BINDING = 1700;
constexpr DWORD RPC_S_PROTSEQ_NOT_SUPPORTED = 1703;

std::wstring StatusText(const char* format, DWORD status) {
  return Utf8ToWide(FormatString(format, static_cast<unsigned>(status),
                                 ErrorTextOfCode(status, ErrorStyle::Automatic).c_str()));
}

}  // namespace

CRPCBinding::~CRPCBinding() { FreeBinding(); }

bool CRPCBinding::Bind(const std::wstring& endpoint) {
  // The composed form of a local binding: protocol sequence and endpoint.
  m_status = endpoint.empty() || endpoint.find_first_of(L"[]/") != std::wstring::npos ? RPC_S_INVALID_STRING_BINDING
                                                                                       : 0;
  if (m_status != 0) {
    ThreadVariables().lastErrorText = StatusText(RpcTexts::kComposeFailed, m_status);
    return false;
  }
  return BindFromString(L"ncalrpc:[" + endpoint + L"]");
}

bool CRPCBinding::BindFromString(const std::wstring& stringBinding) {
  // Any earlier channel is dropped first, so a failed rebind leaves no channel and GetHandle then
  // throws.
  if (m_channel) FreeBinding();
  const std::wstring prefix = L"ncalrpc:";
  std::wstring endpoint;
  if (stringBinding.rfind(prefix, 0) != 0) {
    m_status = RPC_S_PROTSEQ_NOT_SUPPORTED;
  } else {
    auto open = stringBinding.find(L'[', prefix.size());
    auto close = stringBinding.rfind(L']');
    // The '[' must follow the prefix, the last ']' must end the string, and at least one character
    // must lie between them. "ncalrpc:[scan]" gives open 8, close 13 and endpoint "scan".
    if (open == std::wstring::npos || close == std::wstring::npos || close <= open + 1 || close + 1 != stringBinding.size()) {
      m_status = RPC_S_INVALID_STRING_BINDING;
    } else {
      endpoint = stringBinding.substr(open + 1, close - open - 1);
      // Only a plain name is accepted; a '/' would place the socket outside the runtime folder
      // itself.
      m_status = endpoint.find(L'/') == std::wstring::npos ? 0 : RPC_S_INVALID_STRING_BINDING;
    }
  }
  if (m_status != 0) {
    ThreadVariables().lastErrorText = StatusText(RpcTexts::kBindingFailed, m_status);
    return false;
  }
  std::string socket = MachineRoot::RuntimeFolder() + "/" + WideToUtf8(endpoint);
  // Creating a gRPC channel does not contact the server, so success here says nothing about
  // whether the socket exists.
  m_channel = grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials());
  m_boundString = stringBinding;
  return true;
}

void CRPCBinding::FreeBinding() {
  m_channel.reset();
  ThreadVariables().pendingServerError.reset();
}

std::shared_ptr<grpc::Channel> CRPCBinding::GetHandle() const {
  if (!m_channel) throw CRPCException(0, RpcTexts::kBindingNull);
  return m_channel;
}

const std::wstring& CRPCBinding::GetLastErrorText() { return ThreadVariables().lastErrorText; }
