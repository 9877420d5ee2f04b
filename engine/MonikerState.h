#pragma once
// The state an engine keeps per client moniker, under
// HKEY_LOCAL_MACHINE\SOFTWARE\Sophos\SAVI\<moniker>.
#include <string>

#include "common/engine/EngineStateKey.h"
#include "common/engine/SaviInterfaces.h"

namespace SaviEngine {

using PalderSoftware::kEngineStateKey;

// Whether the text can name a client: 1 to 64 characters, none of them a
// control character or a backslash.
bool IsValidMoniker(const std::wstring& moniker);

// SAVI_E_MONIKER_STATE_INVALID when the moniker's subkey exists but does not
// hold state this engine wrote; otherwise records this initialisation (a
// registry that cannot be written is no failure) and answers 0.
HRESULT EnterMonikerState(const std::wstring& moniker, DWORD engineVersion);

}  // namespace SaviEngine
