#pragma once
// The records the control interface returns, as the client hands them out.
#include <cstdint>
#include <string>

struct SophosLogEntry {
  std::int64_t time = 0;  // seconds since 1970-01-01 UTC
  std::wstring message;
};

struct SophosIDEDetails {
  std::wstring name;
  std::wstring type;
  std::int64_t releaseDate = 0;  // 0 when the engine gives none
  std::wstring state;
};
