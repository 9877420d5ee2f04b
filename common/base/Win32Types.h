#pragma once
// The fixed-width integer names and constants that the system's interfaces are
// written in. They keep Win32's widths: DWORD is 32 bits, LONG is 32 bits.
#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using HRESULT = std::int32_t;
using QWORD = std::uint64_t;
using BOOL = int;
