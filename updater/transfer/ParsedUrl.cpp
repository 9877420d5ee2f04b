/*
 * Splits a URL in two passes: the first expression takes scheme, user info, host, port and path
 * and leaves a rest, which the second expression must split wholly into query and fragment.
 * Rebuild joins the parts again, normalizing each path segment by decoding and then encoding it.
 */
#include "updater/transfer/ParsedUrl.h"

#include <boost/regex.hpp>

namespace PalderSoftware {
namespace {

// No "@" in a host: "http://@@evil/" would otherwise name the host "@evil"
// and come back rebuilt as "http://@evil/", whose host is "evil".
const boost::regex& UrlExpression() {
  static const boost::regex expression(
      "(.*?)://(?:([^@/]*)@)?([^/:@]+)(?::(\\d+))?(/[^#?\n\t\r ]*)?(.*?)", boost::regex::perl);
  return expression;
}

const boost::regex& RestExpression() {
  static const boost::regex expression("(?:\\?([^#]*?))?(?:#(.*))?", boost::regex::perl);
  return expression;
}

// -1 marks a character that is not a hex digit, so "%G1" is kept as written.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string UrlDecode(const std::string& text) {
  std::string current = text;
  // Decoding repeats until a pass replaces nothing, so "%2541" becomes "%41" and then "A".
  for (;;) {
    std::string next;
    bool replaced = false;
    for (size_t i = 0; i < current.size(); ++i) {
      if (current[i] == '%' && i + 2 < current.size() && HexValue(current[i + 1]) >= 0 &&
          HexValue(current[i + 2]) >= 0) {
        next.push_back(static_cast<char>(HexValue(current[i + 1]) * 16 + HexValue(current[i + 2])));
        i += 2;
        replaced = true;
      } else {
        next.push_back(current[i]);
      }
    }
    if (!replaced) return current;
    current = next;
  }
}

std::string UrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Anything else is escaped: a space becomes "%20", a slash "%2F".
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::optional<ParsedUrl> ParsedUrl::Parse(const std::string& url) {
  boost::smatch parts;
  if (!boost::regex_match(url, parts, UrlExpression())) return std::nullopt;
  ParsedUrl out;
  out.scheme = parts[1].str();
  out.userInfo = parts[2].str();
  out.host = parts[3].str();
  out.port = parts[4].str();
  out.path = parts[5].str();
  std::string rest = parts[6].str();
  boost::smatch tail;
  if (!boost::regex_match(rest, tail, RestExpression())) return std::nullopt;
  out.hasQuery = tail[1].matched;
  out.query = tail[1].str();
  out.hasFragment = tail[2].matched;
  out.fragment = tail[2].str();
  // An unknown or differently cased scheme, such as "HTTP", leaves schemeCode at kNone.
  if (out.scheme == "file") out.schemeCode = kFile;
  if (out.scheme == "ftp") out.schemeCode = kFtp;
  if (out.scheme == "http") out.schemeCode = kHttp;
  if (out.scheme == "https") out.schemeCode = kHttps;
  return out;
}

std::string ParsedUrl::Rebuild() const {
  std::string hostPart = host;
  if (!userInfo.empty()) hostPart = userInfo + "@" + hostPart;
  if (!port.empty()) hostPart += ":" + port;
  std::string rebuiltPath;
  if (!path.empty()) {
    // Each segment decoded and encoded again; the slashes between them, and a
    // final one, stay.
    size_t start = 1;
    for (;;) {
      size_t slash = path.find('/', start);
      std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      rebuiltPath += "/" + UrlEncode(UrlDecode(segment));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  std::string url = scheme + "://" + hostPart + rebuiltPath;
  if (hasQuery) url += "?" + query;
  if (hasFragment) url += "#" + fragment;
  return url;
}

}  // namespace PalderSoftware
