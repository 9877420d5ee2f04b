#pragma once
// The key under HKEY_LOCAL_MACHINE where the engine keeps the state of each
// client moniker, one subkey per moniker. Clients only ever delete their own
// moniker's subkey, when the engine refuses to initialise with it.
#include "common/registry/RegistryAccess.h"

namespace PalderSoftware {

// Kept in the registry's engine-state file, which gateway processes may write.
inline constexpr const wchar_t* kEngineStateKey = kEngineStateStoreKey;

}  // namespace PalderSoftware
