#pragma once
// The stored form of the proxy password: Base64 of a 4-byte salt followed by
// the RC4 encryption of the password's UTF-8 bytes and their terminating
// zero, keyed by the salt and a fixed key of ours.
#include <string>

#include "common/base/Win32Types.h"

namespace PalderSoftware {

// The salt is the given time (low 32 bits) with the top bit of every byte set.
// Fails when the UTF-8 text with its terminator exceeds 128 bytes.
bool ScramblePassword(const std::wstring& plain, DWORD nowSeconds, std::wstring& stored);
// Lenient Base64 as stored by older tools; fails when fewer than 4 or more
// than 132 bytes decode (salt and the longest password that can be stored).
bool UnscramblePassword(const std::wstring& stored, std::wstring& plain);

}  // namespace PalderSoftware
