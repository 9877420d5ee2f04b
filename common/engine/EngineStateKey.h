#pragma once
// The key under HKEY_LOCAL_MACHINE where the engine keeps the state of each
// client moniker, one subkey per moniker. Clients only ever delete their own
// moniker's subkey, when the engine refuses to initialise with it.
namespace PalderSoftware {

inline constexpr const wchar_t* kEngineStateKey = L"SOFTWARE\\Sophos\\SAVI";

}  // namespace PalderSoftware
