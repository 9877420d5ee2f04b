#pragma once
// A URL split by the updater's two regular expressions (whole-text match),
// and the URL rebuilt from its parts for libcurl.
#include <optional>
#include <string>

namespace PalderSoftware {

struct ParsedUrl {
  enum Scheme { kNone = 0, kFile = 1, kFtp = 2, kHttp = 3, kHttps = 4 };

  std::string scheme;
  std::string userInfo;
  std::string host;
  std::string port;
  std::string path;
  std::string query;
  std::string fragment;
  bool hasQuery = false;
  bool hasFragment = false;
  Scheme schemeCode = kNone;  // by exact, case-sensitive comparison

  // Nothing when the URL does not match.
  static std::optional<ParsedUrl> Parse(const std::string& url);
  // scheme "://" host part, path (segments decoded and encoded again), then
  // "?" query and "#" fragment when present.
  std::string Rebuild() const;
};

// "%XX" (either case) replaced by its byte, repeated until nothing changes.
std::string UrlDecode(const std::string& text);
// Bytes outside A-Z a-z 0-9 - . _ ~ written as "%XX" in upper case.
std::string UrlEncode(const std::string& text);

}  // namespace PalderSoftware
