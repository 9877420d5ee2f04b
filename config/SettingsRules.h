#pragma once
// What the Settings page accepts and how it maps the service's values: the
// four update intervals, the proxy port range and the DNS override address.
#include <cstdint>
#include <string>

namespace PalderSoftware {

struct IntervalChoice {
  const char* text;
  std::int64_t seconds;
};

// In list order.
extern const IntervalChoice kIntervalChoices[4];

// The list position shown for the service's interval: the smallest listed
// interval that is not below it (compared as unsigned numbers); "Hourly" for
// anything above an hour.
int IntervalPosition(std::int64_t seconds);

// A port is checked only when a proxy is used: 1 to 65535.
bool PortAccepted(bool useProxy, std::int64_t port);

// White space (iswspace) removed from both ends.
std::wstring TrimWhite(const std::wstring& text);

// Four dot-separated groups of one to three digits 0-9, the whole text; the
// first group 1 to 255, the others 0 to 255.
bool IsValidDnsOverride(const std::wstring& text);

}  // namespace PalderSoftware
