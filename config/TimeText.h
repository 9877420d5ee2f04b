#pragma once
// Times of the service (seconds since 1970-01-01 UTC) as local-time text in
// the user's locale, through wcsftime into a buffer of 128 characters. A time
// the local-time conversion rejects, or a format that yields nothing, gives
// an empty text.
#include <cstdint>
#include <string>

namespace PalderSoftware {

std::wstring LocalTimeText(std::int64_t seconds, const wchar_t* format);

}  // namespace PalderSoftware
