/*
 * Turns scan results into text the ICAP service can send: HTML-escaped block pages filled from
 * templates, sanitized header values, and an ISTag derived from the engine and data versions.
 * RenderPage escapes every substituted value with HtmlEscape, and IstagFor builds its tag from
 * TagPart-filtered parts.
 */
#include "gateway/icap/IcapText.h"

#include <cstdint>
#include <cstdio>

namespace VexgardIcap {

std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string RenderPage(const std::string& pageTemplate, const std::map<std::string, std::string>& fields) {
  std::string out;
  std::size_t at = 0;
  while (at < pageTemplate.size()) {
    std::size_t open = pageTemplate.find("{{", at);
    if (open == std::string::npos) break;
    std::size_t close = pageTemplate.find("}}", open + 2);
    if (close == std::string::npos) break;
    // The key is the exact text between the braces, with no trimming.
    auto field = fields.find(pageTemplate.substr(open + 2, close - open - 2));
    out.append(pageTemplate, at, open - at);
    // For an unknown name only "{{" is copied, and the scan resumes just after it, so "{{x{{URL}}"
    // still fills URL.
    if (field == fields.end()) {
      out.append("{{");
      at = open + 2;
      continue;
    }
    out += HtmlEscape(field->second);
    at = close + 2;
  }
  out.append(pageTemplate, at, std::string::npos);
  return out;
}

std::string HeaderValue(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // Each input byte yields one output character, so this keeps the first 200 bytes.
    if (out.size() == 200) break;
    out += (c < 0x20 || c >= 0x7F || c == ';') ? '_' : static_cast<char>(c);
  }
  return out;
}

namespace {

std::string TagPart(const std::string& text) {
  std::string out;
  for (char c : text) {
    // '-' also becomes '_', so the only '-' left in the tag is the one separating engine from
    // data.
    bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_';
    out += plain ? c : '_';
  }
  return out;
}

}  // namespace

std::string IstagFor(const VexgardGateway::EngineVersions& versions) {
  if (versions.engine.empty() && versions.data.empty()) return "VG-none";
  std::string tag = "VG-" + TagPart(versions.engine) + "-" + TagPart(versions.data);
  if (tag.size() <= 26) return tag;
  // Too long to show whole: a hash of both names the pair just as well.
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  // The newline separates the two parts, so ("ab","c") and ("a","bc") hash differently.
  for (char c : versions.engine + '\n' + versions.data) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  char text[32];
  std::snprintf(text, sizeof text, "VG-%016llx", static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace VexgardIcap
